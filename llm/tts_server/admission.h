#ifndef LLM_TTS_SERVER_ADMISSION_H_
#define LLM_TTS_SERVER_ADMISSION_H_

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>

#include "llm/base/error.h"

namespace tts_server {

// Lets a fixed number of calls synthesize at once and a bounded number wait
// for their turn, in arrival order; beyond that a call is turned away at once
// with ResourceExhausted. The engines hold process-wide state, so synthesis
// itself must not run unbounded in parallel, and an unbounded queue would
// only turn overload into deadline failures. Thread-safe.
class AdmissionGate {
 public:
  // A granted turn; leaving it (destroying the Turn) lets the next call in.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class AdmissionGate;
    explicit Turn(AdmissionGate* gate) : gate_(gate) {}
    AdmissionGate* gate_;
  };

  AdmissionGate(int max_active, int max_waiting);

  // Waits for a turn. Returns it, or: ResourceExhausted when max_waiting
  // calls are already waiting; `gave_up()`'s error when it returns one while
  // waiting (it is polled every few milliseconds, e.g. for a call's deadline
  // or cancellation).
  tts::Result<Turn> Enter(const std::function<tts::Error()>& gave_up);

  // Calls synthesizing and waiting now; for logs and tests.
  int active() const;
  int waiting() const;

 private:
  void Leave();

  const int max_active_;
  const int max_waiting_;
  mutable std::mutex mu_;
  std::condition_variable turn_freed_;
  int active_ = 0;
  std::list<uint64_t> queue_;  // tickets of waiting calls, in arrival order
  uint64_t next_ticket_ = 0;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_ADMISSION_H_
