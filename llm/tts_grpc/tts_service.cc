/*
 * Turns a decoded-on-demand request into a call on the speech service and hands its result or
 * error back. Both unary handlers share one template, which decodes, then either calls the
 * implementation directly or gives an interceptor a bound handler that does so. The stream handler
 * reads its single request first and then lets the implementation send through a typed wrapper. No
 * state is kept between calls; whatever the handlers create lives on the stack of the call.
 */
#include "llm/tts_grpc/tts_service.h"

#include <chrono>
#include <utility>

namespace tts_grpc {
namespace {

tts::Error NotImplemented(std::string_view method) {
  return tts::Error::Status(tts::StatusCode::kUnimplemented, "method " + std::string(method) + " not implemented");
}

// Erases the response type so that every unary method answers alike.
template <typename Response>
AnyResponse ToAnyResponse(tts::Result<Response> result) {
  // The error passes through as it is; value() is only reached when there is a response.
  if (!result.ok()) return result.error();
  // Moves the response into a heap message held by its base class, so the caller can own and
  // encode it without knowing the type.
  return std::unique_ptr<google::protobuf::Message>(std::make_unique<Response>(std::move(result).value()));
}

// The common body of the unary handlers. `call` invokes the implementation's
// operation for the method.
template <typename Request, typename Call>
AnyResponse HandleUnary(TTSServiceServer& server, grpc::ServerContextBase& ctx, const DecodeFunc& decode,
                        const UnaryServerInterceptor& interceptor, const char* full_method, Call call) {
  Request request;
  // Decoding comes before the interceptor check, so an interceptor sees only requests that
  // decoded.
  if (tts::Error err = decode(request)) return err;
  if (!interceptor) return ToAnyResponse(call(server, ctx, request));

  UnaryServerInfo info{&server, full_method};
  // Captures the server by reference and uses the context it is given, not the outer one, so an
  // interceptor can pass a different context on to the implementation.
  UnaryHandler bound = [&server, full_method, call](grpc::ServerContextBase& bound_ctx,
                                                    const google::protobuf::Message& any_request) -> AnyResponse {
    // An interceptor may hand over any message; only the method's own type
    // can reach the implementation.
    const auto* typed = dynamic_cast<const Request*>(&any_request);
    // The pointer cast yields null for a foreign type instead of throwing, which lets the mismatch
    // become a status naming both types.
    if (typed == nullptr) {
      return tts::Error::Status(tts::StatusCode::kInvalidArgument,
                                "wrong request type for " + std::string(full_method) + ": got " +
                                    any_request.GetTypeName() + ", want " + Request::default_instance().GetTypeName());
    }
    return ToAnyResponse(call(server, bound_ctx, *typed));
  };
  // The request, info and bound handler are locals of this frame; an interceptor must not keep
  // references to them after it returns.
  return interceptor(ctx, request, info, bound);
}

}  // namespace

tts::Error CallEnded(const grpc::ServerContextBase& ctx) {
  // Tested before cancellation, so a call that is both expired and cancelled reports
  // DeadlineExceeded. Reaching the deadline exactly already counts as expired.
  if (std::chrono::system_clock::now() >= ctx.deadline()) {
    return tts::Error::Status(tts::StatusCode::kDeadlineExceeded, "context deadline exceeded");
  }
  if (ctx.IsCancelled()) return tts::Error::Status(tts::StatusCode::kCanceled, "context canceled");
  return tts::Error();
}

tts::Result<GenerateTTSLocalFileResponse> UnimplementedTTSServiceServer::GenerateTTSLocalFile(
    grpc::ServerContextBase&, const GenerateTTSLocalFileRequest&) {
  return NotImplemented("GenerateTTSLocalFile");
}

tts::Result<GenerateTTSResponse> UnimplementedTTSServiceServer::GenerateTTS(grpc::ServerContextBase&,
                                                                            const GenerateTTSRequest&) {
  return NotImplemented("GenerateTTS");
}

tts::Error UnimplementedTTSServiceServer::GenerateTTSStream(const GenerateTTSRequest&,
                                                            TTSService_GenerateTTSStreamServer&) {
  return NotImplemented("GenerateTTSStream");
}

AnyResponse TTSService_GenerateTTSLocalFile_Handler(TTSServiceServer& server, grpc::ServerContextBase& ctx,
                                                    const DecodeFunc& decode,
                                                    const UnaryServerInterceptor& interceptor) {
  // Only the request type is spelled out; the response type follows from what the lambda returns.
  // The virtual call inside it reaches the implementation's override.
  return HandleUnary<GenerateTTSLocalFileRequest>(
      server, ctx, decode, interceptor, kGenerateTTSLocalFileMethod,
      [](TTSServiceServer& s, grpc::ServerContextBase& c, const GenerateTTSLocalFileRequest& r) {
        return s.GenerateTTSLocalFile(c, r);
      });
}

AnyResponse TTSService_GenerateTTS_Handler(TTSServiceServer& server, grpc::ServerContextBase& ctx,
                                           const DecodeFunc& decode, const UnaryServerInterceptor& interceptor) {
  return HandleUnary<GenerateTTSRequest>(
      server, ctx, decode, interceptor, kGenerateTTSMethod,
      [](TTSServiceServer& s, grpc::ServerContextBase& c, const GenerateTTSRequest& r) { return s.GenerateTTS(c, r); });
}

tts::Error TTSService_GenerateTTSStream_Handler(TTSServiceServer& server, ServerStream& stream) {
  GenerateTTSRequest request;
  // The end of the stream is an error value too, so a client that sends no request ends up here
  // and the implementation does not run.
  if (tts::Error err = stream.RecvMsg(request)) return err;
  // The wrapper lives only until this function returns, so the implementation must finish sending
  // before it returns and must not hand the wrapper to work that outlasts the call.
  TTSService_GenerateTTSStreamServer typed(stream);
  return server.GenerateTTSStream(request, typed);
}

}  // namespace tts_grpc
