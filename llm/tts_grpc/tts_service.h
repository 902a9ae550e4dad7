#ifndef LLM_TTS_GRPC_TTS_SERVICE_H_
#define LLM_TTS_GRPC_TTS_SERVICE_H_

// The service side of the protocol: the interface a speech service
// implements, the typed server stream, the three method handlers and the
// descriptor that ties them to the method names. Nothing here knows how
// payloads travel; tts_service_registration.h connects it to the RPC server.

#include <google/protobuf/message.h>
#include <grpcpp/server_context.h>

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>

#include "llm/base/error.h"
#include "llm/tts_grpc/tts_protocol.h"

namespace tts_grpc {

// Header or trailer metadata of a call: keys in lower case, several values
// per key allowed.
using Metadata = std::multimap<std::string, std::string>;

// The raw server side of one streaming call, messages of any type. The
// registration layer adapts the RPC library's stream to it; tests substitute
// their own. Used by one thread at a time.
class ServerStream {
 public:
  virtual ~ServerStream() = default;

  // The call's context (deadline, cancellation, client metadata), of
  // whichever of the library's APIs serves the call. Valid for the whole call.
  virtual grpc::ServerContextBase& Context() = 0;

  // Sends `header` as the call's header metadata now. Returns an error when
  // the header was already sent (explicitly or by a first message) or a key or
  // value is not valid metadata.
  virtual tts::Error SendHeader(const Metadata& header) = 0;

  // Adds `trailer` to the metadata sent with the call's final status. Returns
  // an error when a key or value is not valid metadata.
  virtual tts::Error SetTrailer(const Metadata& trailer) = 0;

  // Sends one message. Returns an error when it cannot be sent, in particular
  // once the client has gone away or the deadline has passed; the caller
  // should then stop sending.
  virtual tts::Error SendMsg(const google::protobuf::Message& message) = 0;

  // Receives the next message from the client into `message`. Returns
  // tts::EndOfStream() when the client sends no more, or the error that kept
  // the message from arriving or decoding.
  virtual tts::Error RecvMsg(google::protobuf::Message& message) = 0;
};

// The typed server stream of GenerateTTSStream. Borrows the raw stream, which
// must outlive it. Used by one thread at a time.
class TTSService_GenerateTTSStreamServer final {
 public:
  explicit TTSService_GenerateTTSStreamServer(ServerStream& raw) : raw_(raw) {}

  // Sends one response through the raw stream; returns its error unchanged.
  tts::Error Send(const GenerateTTSResponse& response) { return raw_.SendMsg(response); }

  // The operations below pass straight through to the raw stream; see
  // ServerStream for their contracts.
  grpc::ServerContextBase& Context() { return raw_.Context(); }
  tts::Error SendHeader(const Metadata& header) { return raw_.SendHeader(header); }
  tts::Error SetTrailer(const Metadata& trailer) { return raw_.SetTrailer(trailer); }
  tts::Error SendMsg(const google::protobuf::Message& message) { return raw_.SendMsg(message); }
  tts::Error RecvMsg(google::protobuf::Message& message) { return raw_.RecvMsg(message); }

 private:
  ServerStream& raw_;
};

// Why the call of `ctx` has ended: a DeadlineExceeded status error
// "context deadline exceeded" once its deadline has passed, a Canceled one
// "context canceled" once it was cancelled (its client went away), or no
// error while it goes on. Implementations poll it to stop work nobody will
// receive. Thread-safe.
tts::Error CallEnded(const grpc::ServerContextBase& ctx);

class UnimplementedTTSServiceServer;

// The interface a speech service implements. Implementations must derive
// from UnimplementedTTSServiceServer (the only class able to supply the
// marker operation), so that a method added to the protocol later answers
// Unimplemented instead of breaking the build of every service. The RPC
// server calls the operations from many threads at once: implementations
// must be thread-safe.
class TTSServiceServer {
 private:
  // Private, so a class outside the protocol package cannot name it and so
  // cannot override the marker operation itself.
  struct EmbedToken {
    explicit EmbedToken() = default;
  };

 public:
  virtual ~TTSServiceServer() = default;

  // Writes the speech for the request into a file on the service's machine.
  // Returns the response or the error to answer the call with (see
  // StatusFromError for how errors become statuses).
  virtual tts::Result<GenerateTTSLocalFileResponse> GenerateTTSLocalFile(
      grpc::ServerContextBase& ctx, const GenerateTTSLocalFileRequest& request) = 0;

  // Returns the speech for the request in one response, or the error to
  // answer the call with.
  virtual tts::Result<GenerateTTSResponse> GenerateTTS(grpc::ServerContextBase& ctx,
                                                       const GenerateTTSRequest& request) = 0;

  // Sends the speech for the request as a sequence of responses on `stream`
  // (its context is the call's). Returns no error to end the call with status
  // OK, otherwise the error to end it with. Should stop sending once a Send
  // fails.
  virtual tts::Error GenerateTTSStream(const GenerateTTSRequest& request,
                                       TTSService_GenerateTTSStreamServer& stream) = 0;

 private:
  friend class UnimplementedTTSServiceServer;

  // The marker operation; does nothing.
  virtual void mustEmbedUnimplementedTTSServiceServer(EmbedToken) = 0;
};

// The base of every implementation: answers each call with status
// Unimplemented ("method <Name> not implemented") until overridden.
// Stateless and thread-safe.
class UnimplementedTTSServiceServer : public TTSServiceServer {
 public:
  tts::Result<GenerateTTSLocalFileResponse> GenerateTTSLocalFile(grpc::ServerContextBase& ctx,
                                                                 const GenerateTTSLocalFileRequest& request) override;
  tts::Result<GenerateTTSResponse> GenerateTTS(grpc::ServerContextBase& ctx,
                                               const GenerateTTSRequest& request) override;
  tts::Error GenerateTTSStream(const GenerateTTSRequest& request, TTSService_GenerateTTSStreamServer& stream) override;

 private:
  void mustEmbedUnimplementedTTSServiceServer(EmbedToken) final {}
};

// A unary response of any message type, owned by the holder.
using AnyResponse = tts::Result<std::unique_ptr<google::protobuf::Message>>;

// Fills the given message from the call's request payload; returns the
// decode error, or no error.
using DecodeFunc = std::function<tts::Error(google::protobuf::Message& request)>;

// What an interceptor learns about the unary call it intercepts. Both
// pointers are valid for the call.
struct UnaryServerInfo {
  TTSServiceServer* server;
  const char* full_method;  // e.g. kGenerateTTSMethod
};

// The method's implementation, bound for an interceptor: calls it with the
// given context and request. A request that is not of the method's request
// type is refused with an InvalidArgument status error, without a call.
using UnaryHandler = std::function<AnyResponse(grpc::ServerContextBase& ctx, const google::protobuf::Message& request)>;

// Wraps every unary call: receives the call's context, its decoded request,
// the call's information and the bound handler, and returns the call's
// response or error. Whether and how often it calls the handler is its own
// business. Called from many threads at once: must be thread-safe.
using UnaryServerInterceptor =
    std::function<AnyResponse(grpc::ServerContextBase& ctx, const google::protobuf::Message& request,
                              const UnaryServerInfo& info, const UnaryHandler& handler)>;

// The unary handlers. Each makes a fresh request of its method's type and
// decodes into it; a decode error is returned unchanged and nothing else
// runs. Without an interceptor (empty `interceptor`) the implementation is
// called with `ctx` and the request and its result returned unchanged;
// otherwise the interceptor is called with `ctx`, the request, the call's
// information and the bound handler, and its result returned unchanged.
// They keep no state: thread-safe as far as `server` and `interceptor` are.
AnyResponse TTSService_GenerateTTSLocalFile_Handler(TTSServiceServer& server, grpc::ServerContextBase& ctx,
                                                    const DecodeFunc& decode,
                                                    const UnaryServerInterceptor& interceptor);
AnyResponse TTSService_GenerateTTS_Handler(TTSServiceServer& server, grpc::ServerContextBase& ctx,
                                           const DecodeFunc& decode, const UnaryServerInterceptor& interceptor);

// The stream handler. Receives exactly one request from `stream` (an error
// there is returned unchanged and the implementation is not called), then
// calls the implementation with it and the typed stream over `stream`, and
// returns its error unchanged. Sends nothing itself.
tts::Error TTSService_GenerateTTSStream_Handler(TTSServiceServer& server, ServerStream& stream);

using UnaryMethodHandler = AnyResponse (*)(TTSServiceServer&, grpc::ServerContextBase&, const DecodeFunc&,
                                           const UnaryServerInterceptor&);
using StreamMethodHandler = tts::Error (*)(TTSServiceServer&, ServerStream&);

struct UnaryMethodDescriptor {
  std::string_view method_name;
  UnaryMethodHandler handler;
};

struct StreamMethodDescriptor {
  // The description the client stub opens the stream with.
  const StreamDescription* description;
  StreamMethodHandler handler;
};

// What the RPC server needs to serve a service: its name, the interface its
// implementations have, and a handler per method.
struct ServiceDescriptor {
  std::string_view service_name;
  const std::type_info* handler_type;
  std::span<const UnaryMethodDescriptor> unary_methods;
  std::span<const StreamMethodDescriptor> streams;
  std::string_view metadata;  // the schema's registered file name
};

inline constexpr UnaryMethodDescriptor kTTSServiceUnaryMethods[] = {
    {"GenerateTTSLocalFile", &TTSService_GenerateTTSLocalFile_Handler},
    {"GenerateTTS", &TTSService_GenerateTTS_Handler},
};

inline constexpr StreamMethodDescriptor kTTSServiceStreams[] = {
    {&kGenerateTTSStreamDescription, &TTSService_GenerateTTSStream_Handler},
};

// The descriptor of TTSService; a constant, complete before any code runs.
inline constexpr ServiceDescriptor TTSServiceDescriptor{kTTSServiceName, &typeid(TTSServiceServer),
                                                        kTTSServiceUnaryMethods, kTTSServiceStreams, kSchemaFileName};

}  // namespace tts_grpc

#endif  // LLM_TTS_GRPC_TTS_SERVICE_H_
