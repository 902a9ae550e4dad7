#ifndef LLM_TTS_GRPC_LIVE_SPEECH_BINDING_H_
#define LLM_TTS_GRPC_LIVE_SPEECH_BINDING_H_

// The service side of live speech (live.proto): the interface a service
// implements and its registration with the RPC server.

#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <functional>
#include <memory>

#include "tts_server/live/v1/live.pb.h"

namespace tts_grpc {

using LiveRequest = ::tts_server::live::v1::LiveRequest;
using LiveReply = ::tts_server::live::v1::LiveReply;

// One live call, driven by the library's events (reads and writes
// completed, the call cancelled, done): no thread of its own waits on it.
using LiveReactor = grpc::ServerBidiReactor<LiveRequest, LiveReply>;

// The interface a live speech service implements.
class LiveSpeechServer {
 public:
  virtual ~LiveSpeechServer() = default;
  // The reactor that serves the call of `ctx`, which the library owns from
  // then on (it deletes itself in OnDone, once it has finished). Called on
  // the library's threads, many at once: must not wait.
  virtual LiveReactor* Speak(grpc::CallbackServerContext* ctx) = 0;
};

// Registers `server` with `builder` as the schema's LiveSpeech service. A
// call already cancelled when it arrives is finished Cancelled without
// reaching `server`, and `unserved`, when given, is told ("LiveSpeech").
// Returns the registered service object, which the caller owns; it and
// `server` must outlive the grpc::Server built by `builder`.
std::unique_ptr<grpc::Service> RegisterLiveSpeech(grpc::ServerBuilder& builder, LiveSpeechServer& server,
                                                  std::function<void(const char* method)> unserved = nullptr);

}  // namespace tts_grpc

#endif  // LLM_TTS_GRPC_LIVE_SPEECH_BINDING_H_
