#ifndef LLM_TTS_SERVER_TESTING_CONNECTED_CHANNEL_H_
#define LLM_TTS_SERVER_TESTING_CONNECTED_CHANNEL_H_

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <memory>
#include <string>

namespace tts_server::testing_support {

// A channel to `target` ("host:port") on a connection of its own (shared
// with no other channel of this process), never through a proxy, that has
// connected: tests and benchmarks of calls should not fail or stall on
// connection set-up. gRPC 1.51 reads connect()'s errno only after further
// library calls that can overwrite it, so with several threads connecting at
// once a connect still in progress may be reported as failed ("No such file
// or directory"); a call made then fails at once, while waiting for the
// connection rides out the false start (the channel retries after its
// backoff).
//
// Returns the channel, READY unless `patience` ran out first (then its
// GetState says why not). Thread-safe.
inline std::shared_ptr<grpc::Channel> ConnectedChannel(const std::string& target,
                                                       std::chrono::seconds patience = std::chrono::seconds(30)) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  channel->WaitForConnected(std::chrono::system_clock::now() + patience);
  return channel;
}

}  // namespace tts_server::testing_support

#endif  // LLM_TTS_SERVER_TESTING_CONNECTED_CHANNEL_H_
