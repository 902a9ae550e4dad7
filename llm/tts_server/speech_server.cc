#include "llm/tts_server/speech_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "llm/tts_grpc/tts_service_registration.h"
#include "llm/tts_server/server_connections.h"

namespace tts_server {

tts::Result<std::unique_ptr<SpeechServer>> SpeechServer::Start(const std::string& listen,
                                                              ServiceConfig config,
                                                              WorkerFactory workers,
                                                              tts::Logger& log) {
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();

  std::unique_ptr<SpeechServer> server(new SpeechServer());
  tts::Result<std::unique_ptr<SynthesisPool>> pool =
      SynthesisPool::Start(config.workers, config.call_buffer_bytes, std::move(workers), log);
  if (!pool.ok()) return pool.error();
  server->pool_ = std::move(pool).value();
  server->service_ = std::make_unique<SpeechService>(std::move(config), *server->pool_, log);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(),
                           listen.rfind("unix:", 0) == 0 ? nullptr : &server->port_);
  // The client accepts at most this much per message; never send more.
  builder.SetMaxSendMessageSize(static_cast<int>(kMaxReplyBytes));
  server->registered_ = tts_grpc::RegisterTTSService(builder, *server->service_);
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
  if (server->server_ == nullptr) {
    return tts::Error::New("cannot listen on " + listen);
  }
  return server;
}

SpeechServer::~SpeechServer() { Shutdown(std::chrono::milliseconds(0)); }

void SpeechServer::Shutdown(std::chrono::milliseconds grace) {
  std::call_once(shutdown_once_, [&] {
    // Start drops a server that could not listen: nothing runs to stop.
    if (server_ == nullptr) return;
    const auto deadline = std::chrono::system_clock::now() + grace;
    if (auto* health = server_->GetHealthCheckService()) health->Shutdown();
    // gRPC closes a connection as soon as its last call has been handed to
    // the kernel once shutdown has begun, and a client that is still reading
    // then loses the rest (the close resets the connection). So the calls
    // finish and the clients go before gRPC is told to shut down.
    if (service_->StopAndWaitForCalls(deadline) && channelz_id_) {
      while (HasOpenConnections(*channelz_id_).value_or(false) &&
             std::chrono::system_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    server_->Shutdown(deadline);
  });
}

void SpeechServer::Wait() { server_->Wait(); }

}  // namespace tts_server
