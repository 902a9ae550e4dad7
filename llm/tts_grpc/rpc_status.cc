#include "llm/tts_grpc/rpc_status.h"

#include <string>
#include <string_view>

#include "llm/base/format.h"

namespace tts_grpc {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string ClientFacingMessage(grpc::StatusCode code, const std::string& message) {
  // Messages the library itself produces; a service's own texts differ.
  constexpr std::string_view kTooLarge = "Received message larger than max (";
  constexpr std::string_view kConnectFailed = "failed to connect to all addresses";
  switch (code) {
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      if (StartsWith(message, kTooLarge)) return "grpc: r" + message.substr(1);
      break;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      if (message == "Deadline Exceeded") return "context deadline exceeded";
      break;
    case grpc::StatusCode::UNAVAILABLE:
      if (StartsWith(message, kConnectFailed)) {
        return "connection error: desc = " + tts::Quote(message);
      }
      break;
    default:
      break;
  }
  return message;
}

}  // namespace

tts::Error ErrorFromStatus(const grpc::Status& status) {
  if (status.ok()) return tts::Error();
  return tts::Error::Status(static_cast<tts::StatusCode>(status.error_code()),
                            ClientFacingMessage(status.error_code(), status.error_message()));
}

grpc::Status StatusFromError(const tts::Error& error) {
  if (!error) return grpc::Status::OK;
  if (const tts::StatusDetail* detail = error.FindStatus()) {
    // A status error has no cause of its own, so a cause means context was added.
    const bool wrapped = !error.cause().ok();
    // grpc::StatusCode has no fixed underlying type: only its own values
    // may be cast to it.
    const int code = static_cast<int>(detail->code);
    const grpc::StatusCode rpc_code = code >= 0 && code <= grpc::StatusCode::UNAUTHENTICATED
                                          ? static_cast<grpc::StatusCode>(code)
                                          : grpc::StatusCode::UNKNOWN;
    return grpc::Status(rpc_code, wrapped ? error.text() : detail->message);
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, error.text());
}

}  // namespace tts_grpc
