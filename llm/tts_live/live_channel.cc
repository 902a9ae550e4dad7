#include "llm/tts_live/live_channel.h"

#include <grpc/grpc.h>
#include <grpcpp/support/channel_arguments.h>

#include <utility>

namespace tts {
namespace {

// A service built on the usual gRPC server defaults answers pings more
// often than every five minutes on a connection carrying no data with
// GOAWAY ("too many pings"); a live call may idle that long while its input
// waits. So one ping per five minutes, and a peer that does not answer
// within 20 s is taken as gone.
constexpr int kKeepaliveTimeMs = 5 * 60 * 1000;
constexpr int kKeepaliveTimeoutMs = 20 * 1000;

}  // namespace

Result<std::shared_ptr<grpc::Channel>> DialLive(std::string_view target, const EnvLookup& env) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  // Keep pinging through a long silence, not just twice.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  return Dial(target, env, std::move(args));
}

}  // namespace tts
