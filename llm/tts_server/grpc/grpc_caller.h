#ifndef LLM_TTS_SERVER_GRPC_GRPC_CALLER_H_
#define LLM_TTS_SERVER_GRPC_GRPC_CALLER_H_

#include <functional>

#include <grpcpp/server_context.h>

#include "llm/base/error.h"
#include "llm/tts_server/core/admission.h"
#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/core/stall_watch.h"

namespace tts_server {

// Who calls, for the shares of the places: over TCP the connection is the
// peer's address and port ("ipv4:10.0.0.7:51234"), the peer its address; a
// unix-socket caller has neither. Thread-safe.
Caller CallerOf(const grpc::ServerContextBase& ctx);

// Runs `send`, one message of the call of `ctx`, watched by `watch`: a
// send its client leaves waiting has `call` step aside, and is cancelled
// if it cannot or at the watch's timeout, or when the call's place goes to
// another connection's call (before its client took any message: see
// SpeechCore::Call::ClientTookAudio, which a completed send calls).
// Returns `send`'s error, Canceled "the client read nothing for <s> s"
// when the watch cancelled it, or the call's ResourceExhausted when its
// place was taken.
tts::Error SendWatched(StallWatch& watch, SpeechCore::Call& call, grpc::ServerContextBase& ctx,
                       const std::function<tts::Error()>& send);

// Canceled "the client read nothing for <s> s": a send the watch cancelled
// after `waited`.
tts::Error ClientReadNothing(std::chrono::milliseconds waited);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_GRPC_GRPC_CALLER_H_
