#ifndef LLM_TTS_SERVER_GRPC_SPEECH_SERVER_H_
#define LLM_TTS_SERVER_GRPC_SPEECH_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "llm/base/error.h"
#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/core/stall_watch.h"
#include "llm/tts_server/grpc/live_service.h"
#include "llm/tts_server/grpc/speech_service.h"
#include "llm/tts_server/net/listener.h"

namespace tts_server {

// How long connections live and how they are kept alive; zero durations turn
// the limit off.
struct ConnectionLimits {
  // A connection older than this (gRPC adds up to 10% jitter) is told to go
  // away (HTTP/2 GOAWAY): its client opens a new one, possibly to another
  // replica, for its next call; calls in flight go on for `max_age_grace`
  // more, after which the connection is closed.
  std::chrono::milliseconds max_age{0};
  std::chrono::milliseconds max_age_grace{0};
  // The server pings a connection with no traffic for `keepalive_time` and
  // closes it when no answer comes within `keepalive_timeout`.
  std::chrono::milliseconds keepalive_time{0};
  std::chrono::milliseconds keepalive_timeout{0};
  // Calls one connection may have open at once (HTTP/2
  // SETTINGS_MAX_CONCURRENT_STREAMS); more wait in the client.
  int max_concurrent_streams = 32;
  // Memory gRPC itself may take for connections, reads and writes; beyond
  // it, it reads less and refuses new streams.
  size_t memory_bytes = 256 << 20;
};

// Descriptors kept free of connections for the workers' pipes, files and
// the HTTP door's own sockets.
inline constexpr int kDescriptorReserve = 128;

// The gRPC door's server (plaintext HTTP/2): the speech service and live
// speech over a SpeechCore, with the standard health service and server
// reflection.
class SpeechServer {
 public:
  // Serves `core` on `listen`: "host:port" (port 0 picks a free one) or
  // "unix:/path/to/socket". Requests are read only uncompressed (a
  // compressed one is refused with Unimplemented before it is inflated) and
  // only up to the core's max_text_bytes and a little more (larger ones are
  // refused with ResourceExhausted before they are parsed). A connection
  // that arrives while the process has fewer than kDescriptorReserve
  // descriptors left is closed at once, so that workers and files always
  // find theirs. Returns the running server, or an error when it cannot
  // listen there. `core` is borrowed and must outlive the server.
  // Clients (and proxies) may ping every 10 s, also between calls,
  // whatever `limits` says.
  static tts::Result<std::unique_ptr<SpeechServer>> Start(const std::string& listen, GrpcDoorConfig config,
                                                          SpeechCore& core, const ConnectionLimits& limits = {});

  // Stops at once if still running (no grace period).
  ~SpeechServer();

  // The TCP port it listens on; 0 for a unix socket.
  int port() const { return listener_->port(); }

  // Shutdown's first step, which returns as soon as it is taken: reports
  // NOT_SERVING on the health service, stops listening (new connections
  // are refused) and has the core refuse new calls (gRPC calls only from
  // min(`grace`, half a second) on: a connection accepted just before may
  // still be bringing its first). Thread-safe; later calls do nothing.
  void StopTakingCalls(std::chrono::milliseconds grace);

  // Within `grace`: StopTakingCalls (unless taken already), lets the core's
  // calls in flight finish (those of every door), and then waits for the
  // clients to close their connections, so that none is cut off while
  // still reading its audio; then closes the connections left and cancels
  // any call still running. Returns when every call has ended. Thread-safe;
  // later calls do nothing.
  void Shutdown(std::chrono::milliseconds grace);

  // Blocks until Shutdown has completed.
  void Wait();

 private:
  explicit SpeechServer(SpeechCore& core);

  SpeechCore& core_;
  // The server's channelz id; nullopt when it could not be told apart.
  std::optional<int64_t> channelz_id_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<Listener> listener_;       // hands its connections to acceptor_
  std::unique_ptr<StallWatch> stall_watch_;  // the services' sends; outlives them
  std::unique_ptr<SpeechService> service_;
  std::unique_ptr<grpc::Service> registered_;
  std::unique_ptr<LiveService> live_service_;
  std::unique_ptr<grpc::Service> registered_live_;
  std::unique_ptr<grpc::Server> server_;
  std::once_flag stop_taking_once_;
  // When gRPC calls stop being admitted (set by StopTakingCalls).
  std::chrono::steady_clock::time_point late_calls_until_;
  std::once_flag shutdown_once_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_GRPC_SPEECH_SERVER_H_
