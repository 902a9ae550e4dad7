#include "llm/tts_server/speech_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "llm/tts_grpc/tts_service_registration.h"

namespace tts_server {

tts::Result<std::unique_ptr<SpeechServer>> SpeechServer::Start(const std::string& listen,
                                                              ServiceConfig config,
                                                              Synthesizer& synthesizer,
                                                              tts::Logger& log) {
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();

  std::unique_ptr<SpeechServer> server(new SpeechServer());
  server->service_ = std::make_unique<SpeechService>(std::move(config), synthesizer, log);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(),
                           listen.rfind("unix:", 0) == 0 ? nullptr : &server->port_);
  // The client accepts at most this much per message; never send more.
  builder.SetMaxSendMessageSize(static_cast<int>(kMaxReplyBytes));
  server->registered_ = tts_grpc::RegisterTTSService(builder, *server->service_);
  server->server_ = builder.BuildAndStart();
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
    if (auto* health = server_->GetHealthCheckService()) health->Shutdown();
    server_->Shutdown(std::chrono::system_clock::now() + grace);
  });
}

void SpeechServer::Wait() { server_->Wait(); }

}  // namespace tts_server
