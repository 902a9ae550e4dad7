/*
 * Adapts a LiveSpeechServer to the generated callback service. For each call the adapter looks at
 * cancellation first: a cancelled call is reported to the optional callback and gets a reactor
 * that finishes itself, while any other gets the reactor the server returns. The builder keeps
 * only a raw pointer to the adapter, so ownership goes back to the caller.
 */
#include "llm/tts_grpc/live_speech_binding.h"

#include <utility>

#include "tts_server/live/v1/live.grpc.pb.h"

namespace tts_grpc {
namespace {

using GeneratedLiveSpeech = ::tts_server::live::v1::LiveSpeech;

// A call that was over before it began: finished at once.
class Unserved final : public LiveReactor {
 public:
  // Finishing inside the constructor works because the library holds the operation until Speak has
  // returned the reactor.
  Unserved() { Finish(grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the call was cancelled")); }
  void OnDone() override { delete this; }
};

class LiveService final : public GeneratedLiveSpeech::CallbackService {
 public:
  LiveService(LiveSpeechServer& server, std::function<void(const char*)> unserved)
      : server_(server), unserved_(std::move(unserved)) {}

  LiveReactor* Speak(grpc::CallbackServerContext* ctx) override {
    if (ctx->IsCancelled()) {
      // Reset already: nothing to serve.
      if (unserved_) unserved_("LiveSpeech");
      return new Unserved();
    }
    return server_.Speak(ctx);
  }

 private:
  LiveSpeechServer& server_;
  const std::function<void(const char*)> unserved_;
};

}  // namespace

std::unique_ptr<grpc::Service> RegisterLiveSpeech(grpc::ServerBuilder& builder, LiveSpeechServer& server,
                                                  std::function<void(const char* method)> unserved) {
  auto service = std::make_unique<LiveService>(server, std::move(unserved));
  builder.RegisterService(service.get());
  return service;
}

}  // namespace tts_grpc
