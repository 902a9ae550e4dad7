#ifndef LLM_TTS_SERVER_CORE_LIVE_SESSIONS_H_
#define LLM_TTS_SERVER_CORE_LIVE_SESSIONS_H_

#include <mutex>
#include <string>

#include "llm/base/error.h"
#include "llm/tts_server/core/admission.h"
#include "llm/tts_server/core/share_counts.h"

namespace tts_server {

// Bounds the live sessions open at once per connection and per client
// address, whether or not they have text to speak. A live session holds a
// synthesis place (AdmissionGate) only while it has text to speak, so idle
// sessions are bounded here instead: without a bound, one client could
// keep any number open and wait. Thread-safe.
class LiveSessions {
 public:
  // A session's share; destroying it ends the session's count. Movable.
  class Pass {
   public:
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class LiveSessions;
    Pass(LiveSessions* sessions, Caller caller) : sessions_(sessions), caller_(std::move(caller)) {}
    LiveSessions* sessions_;
    Caller caller_;
  };

  // 0 (or less): no limit of that kind.
  LiveSessions(int per_connection, int per_peer);

  // A pass for one more session of `caller`, or ResourceExhausted naming
  // the limit when its connection or its address has that many open. An
  // empty key of `caller` is not counted.
  tts::Result<Pass> Open(const Caller& caller);

  // Sessions open now, for tests.
  int open() const;

 private:
  void Close(const Caller& caller);

  const int per_connection_;
  const int per_peer_;
  mutable std::mutex mu_;
  int open_ = 0;               // guarded by mu_
  ShareCounts by_connection_;  // guarded by mu_; no zero counts
  ShareCounts by_peer_;        // guarded by mu_; no zero counts
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_CORE_LIVE_SESSIONS_H_
