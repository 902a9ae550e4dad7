#ifndef LLM_TTS_SERVER_CORE_CALL_LOG_H_
#define LLM_TTS_SERVER_CORE_CALL_LOG_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "llm/base/logger.h"
#include "llm/tts_server/core/call_record.h"

namespace tts_server {

// The call's log line:
//   <method> voice="..." text_bytes=N audio_seconds=S first_audio_ms=M|- total_ms=T
//   [interface=http http_status=H format=F] [error="..."] status=<Code>
// (one line). The voice is quoted and cut to its first 64 bytes; the text
// never appears. The status stays last. Pure and thread-safe.
std::string FormatCallLine(const CallRecord& record);

// Writes each call's line to a logger. Calls reset before their request
// arrived (a flood can bring hundreds of thousands a minute) are summed
// instead, in at most one line a second:
//   <n> calls reset by their clients before their request arrived (<s> s)
// written at the first such call after a second or more, or at the next
// call's line. Borrows `log`, which must outlive it.
// Thread-safe.
class CallLog final : public CallObserver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit CallLog(tts::Logger& log, Clock clock = std::chrono::steady_clock::now)
      : log_(log), clock_(std::move(clock)) {}
  void CallEnded(const CallRecord& record) override;
  void CallResetUnserved(Door door, std::string_view method) override;

 private:
  // The summary of resets since the last, if there are any. Under mu_.
  void PrintResets(std::chrono::steady_clock::time_point now);

  tts::Logger& log_;
  const Clock clock_;
  std::mutex mu_;
  long long resets_ = 0;                                               // guarded by mu_: not yet summed up
  std::chrono::steady_clock::time_point resets_since_;                 // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> last_summary_;  // guarded by mu_
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_CORE_CALL_LOG_H_
