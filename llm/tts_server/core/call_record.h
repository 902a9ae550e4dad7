#ifndef LLM_TTS_SERVER_CORE_CALL_RECORD_H_
#define LLM_TTS_SERVER_CORE_CALL_RECORD_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "llm/base/error.h"

namespace tts_server {

// The door a call came in by.
enum class Door { kGrpc, kHttp };

// "grpc" or "http".
std::string_view DoorName(Door door);

// One finished speech call, as the core reports it to its observers.
struct CallRecord {
  Door door = Door::kGrpc;
  std::string method;  // "GenerateTTSStream", "/v1/audio/speech", ...
  std::string voice;   // the voice name as the client sent it
  size_t text_bytes = 0;
  double audio_seconds = 0;                   // audio handed to the door
  std::optional<double> first_audio_seconds;  // from arrival; absent when no audio came
  double total_seconds = 0;                   // from arrival to the end
  tts::StatusCode status = tts::StatusCode::kOk;
  std::string error;  // why it failed, for the operator; empty when it did not
  // What the HTTP door answered: its status number (0 for other doors) and
  // the audio format asked for ("-" when the body did not say one).
  int http_status = 0;
  std::string format;
};

// Receives every finished call's record. Implementations are thread-safe
// and quick: they run on the thread that ended the call.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  virtual void CallEnded(const CallRecord& record) = 0;
  // A call of `method` that its client reset before its request arrived:
  // never served, it has no record. Ignored unless overridden.
  virtual void CallResetUnserved(Door door, std::string_view method) {
    (void)door;
    (void)method;
  }
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_CORE_CALL_RECORD_H_
