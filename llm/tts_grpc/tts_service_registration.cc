#include "llm/tts_grpc/tts_service_registration.h"

#include <grpc/grpc.h>
#include <grpc/slice.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "experimental/users/wendlemoor/llm/tts_grpc/tts.grpc.pb.h"
#include "llm/base/format.h"
#include "llm/tts_grpc/call_threads.h"
#include "llm/tts_grpc/rpc_payload.h"
#include "llm/tts_grpc/rpc_status.h"

namespace tts_grpc {
namespace {

using GeneratedService = ::experimental::users::wendlemoor::llm::tts_grpc::TTSService;

// The handlers below serve streams in which only the service streams: one
// request arrives with the call, as for a unary method.
constexpr bool OnlyServerStreams(const ServiceDescriptor& d) {
  for (const StreamMethodDescriptor& s : d.streams) {
    if (!s.description->server_streams || s.description->client_streams) return false;
  }
  return true;
}
static_assert(OnlyServerStreams(TTSServiceDescriptor), "streams with a client-side stream need a reading handler");

// The library routes calls by the service class generated from the schema;
// each of its methods is handed to the descriptor's handler of that name.
// (Lookups answer by value: sanitizer builds cannot fold a comparison of a
// global's address at compile time.)
constexpr bool HasUnary(std::string_view name) {
  for (const UnaryMethodDescriptor& m : TTSServiceDescriptor.unary_methods) {
    if (m.method_name == name) return true;
  }
  return false;
}
constexpr bool HasStream(std::string_view name) {
  for (const StreamMethodDescriptor& s : TTSServiceDescriptor.streams) {
    if (s.description->stream_name == name) return true;
  }
  return false;
}
constexpr UnaryMethodHandler UnaryHandlerNamed(std::string_view name) {
  for (const UnaryMethodDescriptor& m : TTSServiceDescriptor.unary_methods) {
    if (m.method_name == name) return m.handler;
  }
  return nullptr;
}
constexpr StreamMethodHandler StreamHandlerNamed(std::string_view name) {
  for (const StreamMethodDescriptor& s : TTSServiceDescriptor.streams) {
    if (s.description->stream_name == name) return s.handler;
  }
  return nullptr;
}
static_assert(TTSServiceDescriptor.service_name == GeneratedService::service_full_name() &&
                  HasUnary("GenerateTTSLocalFile") && HasUnary("GenerateTTS") && HasStream("GenerateTTSStream") &&
                  TTSServiceDescriptor.unary_methods.size() == 2 && TTSServiceDescriptor.streams.size() == 1,
              "the descriptor and the schema's generated service must list the same methods");
constexpr UnaryMethodHandler kLocalFileHandler = UnaryHandlerNamed("GenerateTTSLocalFile");
constexpr UnaryMethodHandler kBytesHandler = UnaryHandlerNamed("GenerateTTS");
constexpr StreamMethodHandler kStreamHandler = StreamHandlerNamed("GenerateTTSStream");

tts::Error CheckMetadata(const Metadata& metadata) {
  for (const auto& [key, value] : metadata) {
    const grpc_slice key_slice = grpc_slice_from_static_buffer(key.data(), key.size());
    const grpc_slice value_slice = grpc_slice_from_static_buffer(value.data(), value.size());
    if (!grpc_header_key_is_legal(key_slice)) {
      return tts::Error::New("grpc: invalid metadata key " + tts::Quote(key));
    }
    if (!grpc_is_binary_header(key_slice) && !grpc_header_nonbin_value_is_legal(value_slice)) {
      return tts::Error::New("grpc: invalid value for metadata key " + tts::Quote(key));
    }
  }
  return tts::Error();
}

// The answer to a call for which no thread could be started.
grpc::Status NoThreadForCall() {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "grpc: no thread could be started for the call");
}

// One unary call: the library's reactor, finished by the handler's thread.
// The library calls OnDone on its own thread once the answer is out (or
// the call failed), and the call then runs its hooks and goes.
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  explicit UnaryCall(grpc::CallbackServerContext& ctx) : ctx_(ctx) {}

  // Runs `serve` and finishes the call with its status. The last use of
  // this object on the handler's thread.
  void Serve(const std::function<grpc::Status()>& serve) {
    grpc::Status status;
    {
      ServingScope scope(ctx_, when_done_);
      status = serve();
    }
    {
      // Orders everything this thread did before OnDone.
      std::lock_guard<std::mutex> lock(mu_);
    }
    Finish(std::move(status));
  }

  void OnDone() override {
    { std::lock_guard<std::mutex> lock(mu_); }  // see Serve
    RunAll(when_done_);
    delete this;
  }

 private:
  grpc::CallbackServerContext& ctx_;
  std::mutex mu_;
  DoneHooks when_done_;
};

// One GenerateTTSStream call: the library's reactor, driven by the handler's
// thread, which waits for each operation before the next. The library calls
// the On* reactions on its own threads and deletes the call once it is done,
// which is after Finish.
class StreamCall final : public grpc::ServerWriteReactor<grpc::ByteBuffer>, public ServerStream {
 public:
  StreamCall(grpc::CallbackServerContext& ctx, const grpc::ByteBuffer& request) : ctx_(ctx), request_(request) {}

  // Runs `handler` and ends the call with its result. The last use of this
  // object on the handler's thread.
  void Serve(StreamMethodHandler handler, TTSServiceServer& server) {
    grpc::Status status;
    {
      ServingScope scope(ctx_, when_done_);
      status = StatusFromError(handler(server, *this));
    }
    {
      // Orders everything this thread did before the deletion in OnDone.
      std::lock_guard<std::mutex> lock(mu_);
    }
    Finish(std::move(status));
  }

  grpc::ServerContextBase& Context() override { return ctx_; }

  tts::Error SendHeader(const Metadata& header) override {
    // The library asserts rather than reports a second header.
    if (header_sent_) return tts::Error::New("grpc: the header metadata was already sent");
    if (tts::Error err = CheckMetadata(header)) return err;
    for (const auto& [key, value] : header) ctx_.AddInitialMetadata(key, value);
    header_sent_ = true;
    StartSendInitialMetadata();
    Await();  // like a first message, a header that cannot go out is not an error here
    return tts::Error();
  }

  tts::Error SetTrailer(const Metadata& trailer) override {
    if (tts::Error err = CheckMetadata(trailer)) return err;
    for (const auto& [key, value] : trailer) ctx_.AddTrailingMetadata(key, value);
    return tts::Error();
  }

  tts::Error SendMsg(const google::protobuf::Message& message) override {
    tts::Result<grpc::ByteBuffer> payload = EncodePayload(message);
    if (!payload.ok()) return payload.error();
    header_sent_ = true;  // the first message carries the header
    StartWrite(&*payload);
    if (!Await()) return SendFailure();
    return tts::Error();
  }

  tts::Error RecvMsg(google::protobuf::Message& message) override {
    if (request_received_) return tts::EndOfStream();
    request_received_ = true;
    return DecodePayload(request_, message);
  }

  void OnSendInitialMetadataDone(bool ok) override { Done(ok); }
  void OnWriteDone(bool ok) override { Done(ok); }
  void OnDone() override {
    { std::lock_guard<std::mutex> lock(mu_); }  // see Serve
    RunAll(when_done_);
    delete this;
  }

 private:
  // Waits for the one pending operation; returns whether it succeeded.
  bool Await() {
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [this] { return done_; });
    done_ = false;
    return ok_;
  }

  void Done(bool ok) {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    ok_ = ok;
    // Under the lock: once the waiter runs on, the call may end and go.
    done_cv_.notify_one();
  }

  // The library only says that a message did not go out; the context tells
  // why.
  tts::Error SendFailure() const {
    if (tts::Error ended = CallEnded(ctx_)) return ended;
    return tts::Error::Status(tts::StatusCode::kUnavailable, "grpc: the response stream is closed");
  }

  grpc::CallbackServerContext& ctx_;
  const grpc::ByteBuffer& request_;
  bool header_sent_ = false;
  bool request_received_ = false;

  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;    // guarded by mu_
  bool ok_ = false;      // guarded by mu_
  DoneHooks when_done_;  // the handler's thread's, then OnDone's
};

// For a call whose request never arrived (a handler would fail to decode
// it) or that is cancelled already: its status, to be finished at once,
// and `unserved` told. A reset stream costs no thread.
std::optional<grpc::Status> Unserved(const char* method, const grpc::CallbackServerContext& ctx,
                                     const grpc::ByteBuffer& request,
                                     const std::function<void(const char*)>& unserved) {
  std::optional<grpc::Status> status;
  if (!request.Valid()) {
    status = StatusFromError(UnmarshalError("the call carries no request message"));
  } else if (ctx.IsCancelled()) {
    status = grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the call was cancelled");
  }
  if (status && unserved) unserved(method);
  return status;
}

// Serves the schema's service with payloads left undecoded by the library,
// so that decoding happens in the handlers, each call on a thread of its own.
class DescribedService final
    : public GeneratedService::WithRawCallbackMethod_GenerateTTSLocalFile<
          GeneratedService::WithRawCallbackMethod_GenerateTTS<
              GeneratedService::WithRawCallbackMethod_GenerateTTSStream<GeneratedService::Service>>> {
 public:
  DescribedService(TTSServiceServer& server, UnaryServerInterceptor interceptor,
                   std::function<void(const char*)> unserved)
      : server_(server), interceptor_(std::move(interceptor)), unserved_(std::move(unserved)) {}

  grpc::ServerUnaryReactor* GenerateTTSLocalFile(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                                 grpc::ByteBuffer* response) override {
    return StartUnary("GenerateTTSLocalFile", kLocalFileHandler, *ctx, *request, *response);
  }

  grpc::ServerUnaryReactor* GenerateTTS(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                        grpc::ByteBuffer* response) override {
    return StartUnary("GenerateTTS", kBytesHandler, *ctx, *request, *response);
  }

  grpc::ServerWriteReactor<grpc::ByteBuffer>* GenerateTTSStream(grpc::CallbackServerContext* ctx,
                                                                const grpc::ByteBuffer* request) override {
    auto* call = new StreamCall(*ctx, *request);
    if (const std::optional<grpc::Status> gone = Unserved("GenerateTTSStream", *ctx, *request, unserved_)) {
      call->Finish(*gone);
    } else if (!threads_.Start([this, call] { call->Serve(kStreamHandler, server_); })) {
      call->Finish(NoThreadForCall());
    }
    return call;
  }

 private:
  // The library keeps `ctx`, `request` and `response` until the call is
  // finished, which the handler's thread does last.
  grpc::ServerUnaryReactor* StartUnary(const char* method, UnaryMethodHandler handler, grpc::CallbackServerContext& ctx,
                                       const grpc::ByteBuffer& request, grpc::ByteBuffer& response) {
    auto* call = new UnaryCall(ctx);
    if (const std::optional<grpc::Status> gone = Unserved(method, ctx, request, unserved_)) {
      call->Finish(*gone);
    } else if (!threads_.Start([this, handler, &ctx, &request, &response, call] {
                 call->Serve([&] { return ServeUnary(handler, ctx, request, response); });
               })) {
      call->Finish(NoThreadForCall());
    }
    return call;
  }

  grpc::Status ServeUnary(UnaryMethodHandler handler, grpc::ServerContextBase& ctx, const grpc::ByteBuffer& request,
                          grpc::ByteBuffer& response) {
    DecodeFunc decode = [&request](google::protobuf::Message& message) { return DecodePayload(request, message); };
    AnyResponse result = handler(server_, ctx, decode, interceptor_);
    if (!result.ok()) return StatusFromError(result.error());
    if (result.value() == nullptr) {
      // Only an interceptor can get here; there is nothing to send.
      return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: the call produced no response");
    }
    tts::Result<grpc::ByteBuffer> payload = EncodePayload(*result.value());
    if (!payload.ok()) return StatusFromError(payload.error());
    response.Swap(&*payload);
    return grpc::Status::OK;
  }

  TTSServiceServer& server_;
  const UnaryServerInterceptor interceptor_;
  const std::function<void(const char*)> unserved_;
  CallThreads threads_;  // last: the threads leave before the rest goes
};

// A call answered before it reached the service: finished at once.
template <typename Reactor>
class Finished final : public Reactor {
 public:
  explicit Finished(grpc::Status status) { this->Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

// Serves the schema's service by reactors of the implementation's, each
// begun with its request decoded here.
class ReactorService final
    : public GeneratedService::WithRawCallbackMethod_GenerateTTSLocalFile<
          GeneratedService::WithRawCallbackMethod_GenerateTTS<
              GeneratedService::WithRawCallbackMethod_GenerateTTSStream<GeneratedService::Service>>> {
 public:
  ReactorService(TTSServiceReactors& server, std::function<void(const char*)> unserved)
      : server_(server), unserved_(std::move(unserved)) {}

  grpc::ServerUnaryReactor* GenerateTTSLocalFile(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                                 grpc::ByteBuffer* response) override {
    GenerateTTSLocalFileRequest decoded;
    if (std::optional<grpc::Status> answer = Answer("GenerateTTSLocalFile", *ctx, *request, decoded)) {
      return new Finished<grpc::ServerUnaryReactor>(std::move(*answer));
    }
    return server_.GenerateTTSLocalFile(ctx, std::move(decoded), response);
  }

  grpc::ServerUnaryReactor* GenerateTTS(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                        grpc::ByteBuffer* response) override {
    GenerateTTSRequest decoded;
    if (std::optional<grpc::Status> answer = Answer("GenerateTTS", *ctx, *request, decoded)) {
      return new Finished<grpc::ServerUnaryReactor>(std::move(*answer));
    }
    return server_.GenerateTTS(ctx, std::move(decoded), response);
  }

  grpc::ServerWriteReactor<grpc::ByteBuffer>* GenerateTTSStream(grpc::CallbackServerContext* ctx,
                                                                const grpc::ByteBuffer* request) override {
    GenerateTTSRequest decoded;
    if (std::optional<grpc::Status> answer = Answer("GenerateTTSStream", *ctx, *request, decoded)) {
      return new Finished<grpc::ServerWriteReactor<grpc::ByteBuffer>>(std::move(*answer));
    }
    return server_.GenerateTTSStream(ctx, std::move(decoded));
  }

 private:
  // The status a call is answered with before it reaches the service: it
  // never arrived, was cancelled already, or its request does not decode.
  std::optional<grpc::Status> Answer(const char* method, const grpc::CallbackServerContext& ctx,
                                     const grpc::ByteBuffer& request, google::protobuf::Message& decoded) {
    if (std::optional<grpc::Status> gone = Unserved(method, ctx, request, unserved_)) return gone;
    if (tts::Error err = DecodePayload(request, decoded)) return StatusFromError(err);
    return std::nullopt;
  }

  TTSServiceReactors& server_;
  const std::function<void(const char*)> unserved_;
};

}  // namespace

std::unique_ptr<grpc::Service> RegisterTTSService(grpc::ServerBuilder& builder, TTSServiceServer& server,
                                                  UnaryServerInterceptor interceptor,
                                                  std::function<void(const char* method)> unserved) {
  auto service = std::make_unique<DescribedService>(server, std::move(interceptor), std::move(unserved));
  builder.RegisterService(service.get());
  return service;
}

std::unique_ptr<grpc::Service> RegisterTTSServiceReactors(grpc::ServerBuilder& builder, TTSServiceReactors& server,
                                                          std::function<void(const char* method)> unserved) {
  auto service = std::make_unique<ReactorService>(server, std::move(unserved));
  builder.RegisterService(service.get());
  return service;
}

}  // namespace tts_grpc
