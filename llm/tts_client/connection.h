#ifndef LLM_TTS_CLIENT_CONNECTION_H_
#define LLM_TTS_CLIENT_CONNECTION_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "llm/base/error.h"

namespace tts {

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment, read through getenv. Not thread-safe against
// concurrent setenv, like getenv itself.
std::optional<std::string> ProcessEnv(const char* name);

// How a target is reached.
struct ConnectionPlan {
  // The target handed to the RPC library.
  std::string rpc_target;
  // The HTTP CONNECT proxy to tunnel through ("http://[user:pass@]host:port"),
  // or empty for a direct connection.
  std::string proxy;
};

// Works out how to reach `target` without touching the network. Accepted
// targets: "dns:[//authority/]host[:port]", "unix:path", "unix:///path",
// "unix-abstract:name", "ipv4:..."/"ipv6:..." address lists, and a plain
// "host:port" (a host name, an IPv4 address or a bracketed IPv6 address).
// The HTTPS proxy comes from HTTPS_PROXY (else https_proxy), minus the hosts
// that NO_PROXY (else no_proxy) excludes; loopback hosts and unix sockets are
// never proxied. Returns an error for an empty or malformed target or a
// malformed proxy setting.
Result<ConnectionPlan> PlanConnection(std::string_view target, const EnvLookup& env);

// Creates a plaintext HTTP/2 client connection to `target` following
// PlanConnection(target, env). Returns at once: the connection is made in the
// background when the first call needs it. Per-message receive limit:
// 4194304 bytes. `args` adds the caller's own channel arguments (the limit
// and the proxy are set over them). Returns the plan's error when it has
// one. The channel is thread-safe and shared by the caller and the stubs
// made over it.
Result<std::shared_ptr<grpc::Channel>> Dial(std::string_view target, const EnvLookup& env = ProcessEnv,
                                            grpc::ChannelArguments args = {});

}  // namespace tts

#endif  // LLM_TTS_CLIENT_CONNECTION_H_
