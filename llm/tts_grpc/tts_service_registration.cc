#include "llm/tts_grpc/tts_service_registration.h"

#include <grpc/grpc.h>
#include <grpc/slice.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/sync_stream.h>

#include <deque>
#include <string>
#include <utility>

#include "llm/base/format.h"
#include "llm/tts_grpc/rpc_status.h"

namespace tts_grpc {
namespace {

using grpc::internal::RpcMethod;

// The handlers below serve streams in which only the service streams: one
// request arrives with the call, as for a unary method.
constexpr bool OnlyServerStreams(const ServiceDescriptor& d) {
  for (const StreamMethodDescriptor& s : d.streams) {
    if (!s.description->server_streams || s.description->client_streams) return false;
  }
  return true;
}
static_assert(OnlyServerStreams(TTSServiceDescriptor),
              "streams with a client-side stream need a reading handler");

RpcMethod::RpcType RpcTypeOf(const StreamDescription& d) {
  if (d.client_streams && d.server_streams) return RpcMethod::BIDI_STREAMING;
  if (d.client_streams) return RpcMethod::CLIENT_STREAMING;
  if (d.server_streams) return RpcMethod::SERVER_STREAMING;
  return RpcMethod::NORMAL_RPC;
}

tts::Error UnmarshalError(const std::string& reason) {
  return tts::Error::Status(tts::StatusCode::kInternal,
                            "grpc: error unmarshalling request: " + reason);
}

// Parses the call's request payload into `message`.
tts::Error DecodePayload(const grpc::ByteBuffer& payload, google::protobuf::Message& message) {
  if (!payload.Valid()) return UnmarshalError("the call carries no request message");
  grpc::ByteBuffer readable(payload);  // the reader consumes what it reads
  grpc::ProtoBufferReader reader(&readable);
  if (!reader.status().ok()) return UnmarshalError(reader.status().error_message());
  if (!message.ParsePartialFromZeroCopyStream(&reader)) {
    return UnmarshalError("invalid wire data for " + message.GetTypeName());
  }
  if (!message.IsInitialized()) {
    return UnmarshalError("missing required fields: " + message.InitializationErrorString());
  }
  return tts::Error();
}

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

// The raw server stream over the library's writer for a call whose request
// came with it.
class WriterServerStream final : public ServerStream {
 public:
  WriterServerStream(grpc::ServerContext& ctx, const grpc::ByteBuffer& request,
                     grpc::ServerWriter<grpc::ByteBuffer>& writer)
      : ctx_(ctx), request_(request), writer_(writer) {}

  grpc::ServerContext& Context() override { return ctx_; }

  tts::Error SendHeader(const Metadata& header) override {
    // The library asserts rather than reports a second header.
    if (header_sent_) return tts::Error::New("grpc: the header metadata was already sent");
    if (tts::Error err = CheckMetadata(header)) return err;
    for (const auto& [key, value] : header) ctx_.AddInitialMetadata(key, value);
    writer_.SendInitialMetadata();
    header_sent_ = true;
    return tts::Error();
  }

  tts::Error SetTrailer(const Metadata& trailer) override {
    if (tts::Error err = CheckMetadata(trailer)) return err;
    for (const auto& [key, value] : trailer) ctx_.AddTrailingMetadata(key, value);
    return tts::Error();
  }

  tts::Error SendMsg(const google::protobuf::Message& message) override {
    grpc::ByteBuffer payload;
    bool own_buffer = false;
    grpc::Status status = grpc::SerializationTraits<google::protobuf::Message>::Serialize(
        message, &payload, &own_buffer);
    if (!status.ok()) return ErrorFromStatus(status);
    header_sent_ = true;  // the first message carries the header
    if (!writer_.Write(payload)) return SendFailure();
    return tts::Error();
  }

  tts::Error RecvMsg(google::protobuf::Message& message) override {
    if (request_received_) return tts::EndOfStream();
    request_received_ = true;
    return DecodePayload(request_, message);
  }

 private:
  // The writer only says that a message did not go out; the context tells
  // why.
  tts::Error SendFailure() const {
    if (tts::Error ended = CallEnded(ctx_)) return ended;
    return tts::Error::Status(tts::StatusCode::kUnavailable, "grpc: the response stream is closed");
  }

  grpc::ServerContext& ctx_;
  const grpc::ByteBuffer& request_;
  grpc::ServerWriter<grpc::ByteBuffer>& writer_;
  bool header_sent_ = false;
  bool request_received_ = false;
};

// Serves the descriptor's methods with payloads left undecoded by the
// library, so that decoding happens in the handlers.
class DescribedService final : public grpc::Service {
 public:
  DescribedService(const ServiceDescriptor& descriptor, TTSServiceServer& server,
                   UnaryServerInterceptor interceptor)
      : server_(server), interceptor_(std::move(interceptor)) {
    for (const UnaryMethodDescriptor& method : descriptor.unary_methods) {
      AddMethod(new grpc::internal::RpcServiceMethod(
          KeepPath(descriptor.service_name, method.method_name), RpcMethod::NORMAL_RPC,
          new grpc::internal::RpcMethodHandler<DescribedService, grpc::ByteBuffer,
                                               grpc::ByteBuffer>(
              [handler = method.handler](DescribedService* self, grpc::ServerContext* ctx,
                                         const grpc::ByteBuffer* request,
                                         grpc::ByteBuffer* response) {
                return self->ServeUnary(handler, *ctx, *request, *response);
              },
              this)));
    }
    for (const StreamMethodDescriptor& stream : descriptor.streams) {
      AddMethod(new grpc::internal::RpcServiceMethod(
          KeepPath(descriptor.service_name, stream.description->stream_name),
          RpcTypeOf(*stream.description),
          new grpc::internal::ServerStreamingHandler<DescribedService, grpc::ByteBuffer,
                                                     grpc::ByteBuffer>(
              [handler = stream.handler](DescribedService* self, grpc::ServerContext* ctx,
                                         const grpc::ByteBuffer* request,
                                         grpc::ServerWriter<grpc::ByteBuffer>* writer) {
                WriterServerStream raw(*ctx, *request, *writer);
                return StatusFromError(handler(self->server_, raw));
              },
              this)));
    }
  }

 private:
  // The library keeps the method name's pointer, so the text lives as long
  // as the service.
  const char* KeepPath(std::string_view service_name, std::string_view method_name) {
    std::string& path = paths_.emplace_back("/");
    path.append(service_name).append("/").append(method_name);
    return path.c_str();
  }

  grpc::Status ServeUnary(UnaryMethodHandler handler, grpc::ServerContext& ctx,
                          const grpc::ByteBuffer& request, grpc::ByteBuffer& response) {
    DecodeFunc decode = [&request](google::protobuf::Message& message) {
      return DecodePayload(request, message);
    };
    AnyResponse result = handler(server_, ctx, decode, interceptor_);
    if (!result.ok()) return StatusFromError(result.error());
    if (result.value() == nullptr) {
      // Only an interceptor can get here; there is nothing to send.
      return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: the call produced no response");
    }
    bool own_buffer = false;
    return grpc::SerializationTraits<google::protobuf::Message>::Serialize(*result.value(),
                                                                           &response, &own_buffer);
  }

  TTSServiceServer& server_;
  const UnaryServerInterceptor interceptor_;
  std::deque<std::string> paths_;  // stable addresses as it grows
};

}  // namespace

std::unique_ptr<grpc::Service> RegisterTTSService(grpc::ServerBuilder& builder,
                                                  TTSServiceServer& server,
                                                  UnaryServerInterceptor interceptor) {
  auto service =
      std::make_unique<DescribedService>(TTSServiceDescriptor, server, std::move(interceptor));
  builder.RegisterService(service.get());
  return service;
}

}  // namespace tts_grpc
