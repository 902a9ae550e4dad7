/*
 * Describes a gRPC call to the rest of the server: who is calling, and which error best explains a
 * failed write.
 */
#include "llm/tts_server/grpc/grpc_caller.h"

#include <chrono>
#include <string>
#include <string_view>

#include "llm/base/format.h"
#include "llm/tts_grpc/tts_service.h"

namespace tts_server {

Caller CallerOf(const grpc::ServerContextBase& ctx) {
  const std::string peer = ctx.peer();
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    // An IPv6 address has colons of its own, so the last one is taken as the start of the port.
    const size_t port = peer.rfind(':');
    // With no port, the last colon is the scheme's own, and the caller stays empty.
    if (peer.starts_with(scheme) && port > scheme.size()) {
      return Caller{.connection = peer, .peer = peer.substr(scheme.size(), port - scheme.size())};
    }
  }
  return Caller{};
}

tts::Error ClientReadNothing(std::chrono::milliseconds waited) {
  return tts::Error::Status(
      tts::StatusCode::kCanceled,
      "the client read nothing for " + tts::FormatShortest(std::chrono::duration<double>(waited).count()) + " s");
}

tts::Error WriteFailure(tts::Error refused, std::chrono::milliseconds stalled_for, const grpc::ServerContextBase& ctx) {
  if (refused) return refused;
  if (stalled_for.count() > 0) return ClientReadNothing(stalled_for);
  if (tts::Error ended = tts_grpc::CallEnded(ctx)) return ended;
  return tts::Error::Status(tts::StatusCode::kUnavailable, "grpc: the response stream is closed");
}

}  // namespace tts_server
