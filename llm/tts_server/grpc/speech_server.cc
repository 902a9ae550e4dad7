#include "llm/tts_server/grpc/speech_server.h"

#include <grpc/grpc.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "llm/tts_grpc/tts_service_registration.h"
#include "llm/tts_server/grpc/server_connections.h"

namespace tts_server {
namespace {

// How long a stopping server still admits new calls after it stopped taking
// connections: a connection accepted just before may not have brought its
// first call yet, and a proxy could not pass that call's refusal on.
constexpr std::chrono::milliseconds kLateCallWindow(500);

// Room in a request beside its text: the voice name, the rate, framing.
constexpr size_t kRequestFieldsBytes = 4096;

// Requests up to this size are read, so that a text past the service's
// limit is refused by the checks, which name the text's size and the limit,
// not by the transport.
constexpr size_t kReadableRequestBytes = 1 << 20;

}  // namespace

tts::Result<std::unique_ptr<SpeechServer>> SpeechServer::Start(const std::string& listen, GrpcDoorConfig config,
                                                               SpeechCore& core, const ConnectionLimits& limits) {
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();

  std::unique_ptr<SpeechServer> server(new SpeechServer(core));
  tts::Result<std::unique_ptr<Listener>> listener = Listener::Open(listen);
  if (!listener.ok()) return tts::Error::New("cannot listen on " + listen + ": " + listener.error().text());
  server->listener_ = std::move(listener).value();
  // One watch for every call's sends, whichever service serves it.
  server->stall_watch_ = std::make_unique<StallWatch>(core.config().step_aside_after, config.stall_timeout);
  server->live_service_ = std::make_unique<LiveService>(core, *server->stall_watch_);
  server->service_ = std::make_unique<SpeechService>(std::move(config), core, *server->stall_watch_);
  grpc::ServerBuilder builder;
  // Connections come from our listener, which closes the moment a stop
  // begins (see Shutdown).
  server->acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  // The client accepts at most this much per message; never send more.
  builder.SetMaxSendMessageSize(static_cast<int>(kMaxReplyBytes));
  // A request is a text and a few short fields: a much larger one is
  // refused before it is read whole, and none is inflated (a few hundred
  // kilobytes of gzip can hold gigabytes).
  builder.SetMaxReceiveMessageSize(
      static_cast<int>(std::max(kReadableRequestBytes, core.config().max_text_bytes + kRequestFieldsBytes)));
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, std::max(1, limits.max_concurrent_streams));
  grpc::ResourceQuota quota("tts_server");
  quota.Resize(limits.memory_bytes);
  builder.SetResourceQuota(quota);
  auto set_ms = [&](const char* name, std::chrono::milliseconds value) {
    if (value.count() > 0) builder.AddChannelArgument(name, static_cast<int>(value.count()));
  };
  set_ms(GRPC_ARG_MAX_CONNECTION_AGE_MS, limits.max_age);
  if (limits.max_age.count() > 0) {
    // Also 0: gRPC's default grace is unlimited.
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, static_cast<int>(limits.max_age_grace.count()));
  }
  set_ms(GRPC_ARG_KEEPALIVE_TIME_MS, limits.keepalive_time);
  set_ms(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, limits.keepalive_timeout);
  // gRPC's own defaults answer a client that pings more often than every
  // 5 minutes, or at all between calls, with GOAWAY ("too_many_pings"); the
  // keepalive of common clients and proxies (10 s and up) would lose its
  // connection.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Calls reset before their request arrived cost no thread; they are
  // only counted.
  auto unserved = [&core](const char* method) { core.CallResetUnserved(Door::kGrpc, method); };
  server->registered_ = tts_grpc::RegisterTTSServiceReactors(builder, *server->service_, unserved);
  server->registered_live_ = tts_grpc::RegisterLiveSpeech(builder, *server->live_service_, unserved);
  {
    // The one server that appears while this lock is held is this one
    // (unless some other code starts a server at the same moment).
    static std::mutex starting;
    std::lock_guard<std::mutex> lock(starting);
    const std::set<int64_t> before = ChannelzServerIds();
    server->server_ = builder.BuildAndStart();
    std::vector<int64_t> added;
    std::ranges::set_difference(ChannelzServerIds(), before, std::back_inserter(added));
    if (added.size() == 1) server->channelz_id_ = added.front();
  }
  if (server->server_ == nullptr) return tts::Error::New("cannot start the gRPC server on " + listen);
  // accept() gives the lowest free descriptor: one at or above the ceiling
  // means that nearly all are in use.
  rlimit files{};
  const long ceiling = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? static_cast<long>(files.rlim_cur) - kDescriptorReserve
                           : std::numeric_limits<long>::max();
  server->listener_->Start([acceptor = server->acceptor_.get(), ceiling](int listener_fd, int fd) {
    if (fd >= ceiling) {
      close(fd);
      return;
    }
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
    connection.listener_fd = listener_fd;
    connection.fd = fd;
    acceptor->HandleNewConnection(&connection);
  });
  return server;
}

SpeechServer::SpeechServer(SpeechCore& core) : core_(core) {}

SpeechServer::~SpeechServer() { Shutdown(std::chrono::milliseconds(0)); }

void SpeechServer::StopTakingCalls(std::chrono::milliseconds grace) {
  std::call_once(stop_taking_once_, [&] {
    // Start drops a server that could not listen: nothing runs to stop.
    if (server_ == nullptr) return;
    if (auto* health = server_->GetHealthCheckService()) health->Shutdown();
    // New connections are refused from here on: a proxy passes them to
    // another replica. A connection accepted just before may still be
    // bringing its first call; those are admitted for a moment longer.
    listener_->Close();
    const auto late_window = std::min(grace, kLateCallWindow);
    late_calls_until_ = std::chrono::steady_clock::now() + late_window;
    core_.BeginStop(Door::kGrpc, late_window);
  });
}

void SpeechServer::Shutdown(std::chrono::milliseconds grace) {
  std::call_once(shutdown_once_, [&] {
    if (server_ == nullptr) return;
    const auto deadline = std::chrono::system_clock::now() + grace;
    const auto steady_deadline = std::chrono::steady_clock::now() + grace;
    StopTakingCalls(grace);
    std::this_thread::sleep_until(late_calls_until_);
    // gRPC closes a connection as soon as its last call has been handed to
    // the kernel once shutdown has begun, and a client that is still reading
    // then loses the rest (the close resets the connection). So the calls
    // finish and the clients go before gRPC is told to shut down.
    if (core_.WaitForCalls(steady_deadline) && channelz_id_) {
      while (HasOpenConnections(*channelz_id_).value_or(false) && std::chrono::system_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    server_->Shutdown(deadline);
  });
}

void SpeechServer::Wait() { server_->Wait(); }

}  // namespace tts_server
