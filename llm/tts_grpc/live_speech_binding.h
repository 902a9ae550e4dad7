#ifndef LLM_TTS_GRPC_LIVE_SPEECH_BINDING_H_
#define LLM_TTS_GRPC_LIVE_SPEECH_BINDING_H_

// The service side of live speech (live.proto): the interface a service
// implements, the stream of one call, and its registration with the RPC
// server.

#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <chrono>
#include <functional>
#include <memory>

#include "experimental/users/wendlemoor/llm/tts_grpc/live.pb.h"
#include "llm/base/error.h"

namespace tts_grpc {

using LiveRequest = ::experimental::users::wendlemoor::llm::tts_grpc::LiveRequest;
using LiveReply = ::experimental::users::wendlemoor::llm::tts_grpc::LiveReply;

// One live call's messages, both ways at once: one thread may wait in Recv
// while another sends.
class LiveStream {
 public:
  virtual ~LiveStream() = default;

  // The call's context (deadline, cancellation, peer). Valid for the call.
  virtual grpc::ServerContextBase& Context() = 0;

  // Takes the client's next message, in order, into `request`, waiting at
  // most `wait` for it: true when one was taken, false when none came in
  // time. tts::EndOfStream() once the client has closed its side (and
  // every message was taken); a status error once the call has ended (see
  // CallEnded). Messages not yet taken are held, a few at a time: a client
  // sending faster than they are taken waits in its flow control.
  // Thread-safe with Send, not with itself.
  virtual tts::Result<bool> Recv(LiveRequest& request, std::chrono::milliseconds wait) = 0;

  // Sends one message; waits until it is handed to the transport. An error
  // once the client has gone, the deadline has passed or the call was
  // cancelled: then stop sending. Thread-safe with Recv, not with itself.
  virtual tts::Error Send(const LiveReply& reply) = 0;
};

// The interface a live speech service implements. The RPC server calls it
// from many threads at once.
class LiveSpeechServer {
 public:
  virtual ~LiveSpeechServer() = default;
  // Serves one call on `stream`; returns no error to end it with status
  // OK, else the error to end it with (StatusFromError).
  virtual tts::Error Speak(LiveStream& stream) = 0;
};

// Registers `server` with `builder` as the schema's LiveSpeech service. Each
// call's Speak runs on a thread of its own (WhenCallDone works there); a call
// no thread can be started for is answered ResourceExhausted. A call already
// cancelled when it arrives is finished Cancelled on the library's thread
// without one, and `unserved`, when given, is told ("LiveSpeech"). Returns the registered service object,
// which the caller owns; it and `server` must outlive the grpc::Server
// built by `builder`. Destroying it waits until the calls' threads have
// left it.
std::unique_ptr<grpc::Service> RegisterLiveSpeech(grpc::ServerBuilder& builder, LiveSpeechServer& server,
                                                  std::function<void(const char* method)> unserved = nullptr);

}  // namespace tts_grpc

#endif  // LLM_TTS_GRPC_LIVE_SPEECH_BINDING_H_
