#ifndef LLM_TTS_SERVER_GRPC_GRPC_CALLER_H_
#define LLM_TTS_SERVER_GRPC_GRPC_CALLER_H_

#include <chrono>

#include <grpcpp/server_context.h>

#include "llm/base/error.h"
#include "llm/tts_server/core/admission.h"

namespace tts_server {

// Who calls, for the shares of the places: over TCP the connection is the
// peer's address and port ("ipv4:10.0.0.7:51234"), the peer its address; a
// unix-socket caller has neither. Thread-safe.
Caller CallerOf(const grpc::ServerContextBase& ctx);

// Canceled "the client read nothing for <s> s": a send the watch cancelled
// after `waited`.
tts::Error ClientReadNothing(std::chrono::milliseconds waited);

// Why a write of the call of `ctx` failed (gRPC says only that it did):
// `refused` when the call's place went to another connection's call, else
// ClientReadNothing when `stalled_for` (its watch's) is more than zero, else
// the call's end (CallEnded), else Unavailable "grpc: the response stream
// is closed". Thread-safe.
tts::Error WriteFailure(tts::Error refused, std::chrono::milliseconds stalled_for, const grpc::ServerContextBase& ctx);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_GRPC_GRPC_CALLER_H_
