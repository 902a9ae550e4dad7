#ifndef LLM_TTS_SERVER_CORE_CALL_LOG_H_
#define LLM_TTS_SERVER_CORE_CALL_LOG_H_

#include <string>

#include "llm/base/logger.h"
#include "llm/tts_server/core/call_record.h"

namespace tts_server {

// The call's log line:
//   <method> voice="..." text_bytes=N audio_seconds=S first_audio_ms=M|- total_ms=T
//   [interface=http http_status=H format=F] [error="..."] status=<Code>
// (one line). The voice is quoted and cut to its first 64 bytes; the text
// never appears. The status stays last. Pure and thread-safe.
std::string FormatCallLine(const CallRecord& record);

// Writes each call's line to a logger. Borrows `log`, which must outlive
// it. Thread-safe.
class CallLog final : public CallObserver {
 public:
  explicit CallLog(tts::Logger& log) : log_(log) {}
  void CallEnded(const CallRecord& record) override { log_.Print(FormatCallLine(record)); }

 private:
  tts::Logger& log_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_CORE_CALL_LOG_H_
