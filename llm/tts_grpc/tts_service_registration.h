#ifndef LLM_TTS_GRPC_TTS_SERVICE_REGISTRATION_H_
#define LLM_TTS_GRPC_TTS_SERVICE_REGISTRATION_H_

#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <functional>
#include <memory>

#include "llm/tts_grpc/call_threads.h"
#include "llm/tts_grpc/tts_service.h"

namespace tts_grpc {

// Registers `server` with `builder` as the schema's TTSService, each method
// dispatched through TTSServiceDescriptor's handler of the same name.
// Requests arrive as raw payloads and are decoded in the handlers' decode
// step; a payload that does not decode answers status Internal
// "grpc: error unmarshalling request: <reason>". Every unary call passes
// through `interceptor` when it is not empty. Handler errors become the
// call's status by StatusFromError. A path the service does not list is
// answered Unimplemented by the RPC library.
//
// Each call's handler runs on a thread of its own, so implementations may
// block; their context is the library's callback context
// (grpc::CallbackServerContext). A call that no thread can be started for is
// answered ResourceExhausted.
//
// A call whose request never arrived (its client reset the stream at once)
// or that is cancelled before its handler could start is finished on the
// library's thread, with the status its handler would have given it (or
// Cancelled), without a thread; `unserved`, when given, is told its method
// name ("GenerateTTS", ...), on the library's thread.
//
// Returns the registered service object. The caller owns it; it, `server`
// and `interceptor`'s state must outlive the grpc::Server built by `builder`
// (shut down or destroy the server first: its shutdown returns once every
// call has finished). Destroying it waits until the calls' threads have left
// it. The server calls `server` and `interceptor` from many threads at once.
std::unique_ptr<grpc::Service> RegisterTTSService(grpc::ServerBuilder& builder, TTSServiceServer& server,
                                                  UnaryServerInterceptor interceptor = nullptr,
                                                  std::function<void(const char* method)> unserved = nullptr);

// The schema's TTSService as a service driven by events implements it:
// each call is a reactor of the library's callback API, begun with its
// request decoded, and no thread of its own waits on it.
class TTSServiceReactors {
 public:
  virtual ~TTSServiceReactors() = default;

  // Each returns the reactor that serves the call of `ctx`, which the
  // library owns from then on (it deletes itself in OnDone, once it has
  // finished). A unary reactor that finishes with status OK has put the
  // encoded response (EncodePayload) into `response` first; the stream's
  // messages are encoded GenerateTTSResponse messages. `ctx` and `response`
  // live until the call is done. Called on the library's threads, many
  // calls at once: must not wait.
  virtual grpc::ServerUnaryReactor* GenerateTTSLocalFile(grpc::CallbackServerContext* ctx,
                                                         GenerateTTSLocalFileRequest request,
                                                         grpc::ByteBuffer* response) = 0;
  virtual grpc::ServerUnaryReactor* GenerateTTS(grpc::CallbackServerContext* ctx, GenerateTTSRequest request,
                                                grpc::ByteBuffer* response) = 0;
  virtual grpc::ServerWriteReactor<grpc::ByteBuffer>* GenerateTTSStream(grpc::CallbackServerContext* ctx,
                                                                        GenerateTTSRequest request) = 0;
};

// Registers `server` with `builder` as the schema's TTSService. Requests
// are decoded as RegisterTTSService decodes them: one that does not decode
// is answered with the same Internal status, without reaching `server`. A
// call whose request never arrived or that is cancelled already is
// finished as RegisterTTSService finishes it, and `unserved`, when given,
// is told its method name. Returns the registered service object, which
// the caller owns; it and `server` must outlive the grpc::Server built by
// `builder`.
std::unique_ptr<grpc::Service> RegisterTTSServiceReactors(grpc::ServerBuilder& builder, TTSServiceReactors& server,
                                                          std::function<void(const char* method)> unserved = nullptr);

}  // namespace tts_grpc

#endif  // LLM_TTS_GRPC_TTS_SERVICE_REGISTRATION_H_
