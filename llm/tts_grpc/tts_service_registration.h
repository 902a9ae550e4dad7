#ifndef LLM_TTS_GRPC_TTS_SERVICE_REGISTRATION_H_
#define LLM_TTS_GRPC_TTS_SERVICE_REGISTRATION_H_

#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>

#include <memory>

#include "llm/tts_grpc/tts_service.h"

namespace tts_grpc {

// Registers `server` with `builder` under the method paths of
// TTSServiceDescriptor, each dispatched through the descriptor's handler.
// Requests arrive as raw payloads and are decoded in the handlers' decode
// step; a payload that does not decode answers status Internal
// "grpc: error unmarshalling request: <reason>". Every unary call passes
// through `interceptor` when it is not empty. Handler errors become the
// call's status by StatusFromError. A path the descriptor does not list is
// answered Unimplemented by the RPC library.
//
// Returns the registered service object. The caller owns it; it, `server`
// and `interceptor`'s state must outlive the grpc::Server built by `builder`
// (destroy or shut down the server first). The server calls `server` and
// `interceptor` from many threads at once.
std::unique_ptr<grpc::Service> RegisterTTSService(grpc::ServerBuilder& builder,
                                                  TTSServiceServer& server,
                                                  UnaryServerInterceptor interceptor = nullptr);

}  // namespace tts_grpc

#endif  // LLM_TTS_GRPC_TTS_SERVICE_REGISTRATION_H_
