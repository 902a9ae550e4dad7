#ifndef LLM_TTS_SERVER_GRPC_LIVE_SERVICE_H_
#define LLM_TTS_SERVER_GRPC_LIVE_SERVICE_H_

#include "llm/tts_grpc/live_speech_binding.h"
#include "llm/tts_server/core/presence_count.h"
#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/core/stall_watch.h"

namespace tts_server {

// The gRPC door's live call (LiveSpeech.Speak) over `core`, which checks,
// admits, cuts the text into clauses, speaks, stops and reports it (as
// method "LiveSpeech"; LiveCall). The door adds the messages' form: the
// client's start, text, flush and cancel in; word timings, audio (mono,
// in the start's response_format at its sample_rate: by default
// little-endian 32-bit float at the voice's rate; the rate on every
// message; at most a second a message, or one frame each when the start
// asks for frames) and then the end out; after a
// cancel the end comes at once, and the call's status is Cancelled. Each
// call is driven by events (its reads and writes completed, its audio
// made, its cancel): no thread waits on it, and it writes its next
// messages only once the last one went out, so a slow reader holds no more
// than the pool's buffer. A client that reads nothing steps aside and is
// cancelled as on the other calls, by `stall_watch`. Thread-safe; borrows
// `core` and `stall_watch`, which must outlive it; its destruction waits
// until every call it served is gone.
class LiveService final : public tts_grpc::LiveSpeechServer {
 public:
  LiveService(SpeechCore& core, StallWatch& stall_watch);

  tts_grpc::LiveReactor* Speak(grpc::CallbackServerContext* ctx) override;

 private:
  SpeechCore& core_;
  StallWatch& stall_watch_;
  PresenceCount reactors_;  // last: the calls go before what they use
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_GRPC_LIVE_SERVICE_H_
