#include "llm/tts_grpc/tts_client_stub.h"

#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "llm/tts_grpc/rpc_status.h"

namespace tts_grpc {
namespace {

using grpc::internal::RpcMethod;

RpcMethod::RpcType RpcTypeOf(const StreamDescription& d) {
  if (d.client_streams && d.server_streams) return RpcMethod::BIDI_STREAMING;
  if (d.client_streams) return RpcMethod::CLIENT_STREAMING;
  if (d.server_streams) return RpcMethod::SERVER_STREAMING;
  return RpcMethod::NORMAL_RPC;
}

// Replies arrive as raw payloads and are decoded here: the library's own
// decoding turns a reply that does not decode into a failed read that looks
// like the end of a stream, or into Unimplemented "No message returned for
// unary request". Returns an Internal status error for such a reply.
tts::Error DecodeReply(grpc::ByteBuffer& payload, google::protobuf::MessageLite& message) {
  grpc::ProtoBufferReader reader(&payload);
  if (!reader.status().ok()) return ErrorFromStatus(reader.status());
  if (!message.ParseFromZeroCopyStream(&reader)) {
    return tts::Error::Status(tts::StatusCode::kInternal,
                              "grpc: failed to unmarshal the received message: invalid wire data for " +
                                  message.GetTypeName());
  }
  return tts::Error();
}

// Reads a server stream through the asynchronous API: unlike the blocking
// reader, its start reports a call that could not begin. Every operation is
// waited for before the next one starts, so at most one is ever pending.
class GenerateTTSStreamReader final : public TTSService_GenerateTTSStreamClient {
 public:
  explicit GenerateTTSStreamReader(grpc::ClientContext& context) : context_(context) {}

  ~GenerateTTSStreamReader() override {
    if (reader_ && !finished_) {
      context_.TryCancel();
      Finish();
    }
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  // Starts the call; on failure returns the call's final status.
  tts::Error Start(grpc::ChannelInterface& channel, const RpcMethod& method,
                   const GenerateTTSRequest& request) {
    reader_.reset(grpc::internal::ClientAsyncReaderFactory<grpc::ByteBuffer>::Create(
        &channel, &cq_, method, &context_, request, /*start=*/false, /*tag=*/nullptr));
    reader_->StartCall(this);
    if (!Await()) return Finish();
    return tts::Error();
  }

  tts::Result<std::unique_ptr<GenerateTTSResponse>> Recv() override {
    if (finished_) return final_;
    grpc::ByteBuffer payload;
    reader_->Read(&payload, this);
    if (!Await()) return Finish();
    auto message = std::make_unique<GenerateTTSResponse>();
    if (tts::Error err = DecodeReply(payload, *message)) {
      // Nothing after an undecodable message can be trusted: end the call.
      context_.TryCancel();
      Finish();
      final_ = err;
      return final_;
    }
    return message;
  }

  grpc::ClientContext& Context() override { return context_; }

 private:
  // Waits for the one pending operation; returns whether it succeeded.
  bool Await() {
    void* tag = nullptr;
    bool ok = false;
    return cq_.Next(&tag, &ok) && ok;
  }

  // Collects the call's status once no message will come any more.
  tts::Error Finish() {
    grpc::Status status;
    reader_->Finish(&status, this);
    Await();
    finished_ = true;
    final_ = status.ok() ? tts::EndOfStream() : ErrorFromStatus(status);
    return final_;
  }

  grpc::ClientContext& context_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::ClientAsyncReader<grpc::ByteBuffer>> reader_;
  bool finished_ = false;
  tts::Error final_;
};

// The only implementation of TTSServiceClient.
class tTSServiceClient final : public TTSServiceClient {
 public:
  explicit tTSServiceClient(std::shared_ptr<grpc::ChannelInterface> cc)
      : cc(std::move(cc)),
        local_file_method_(kGenerateTTSLocalFileMethod, RpcMethod::NORMAL_RPC, this->cc),
        bytes_method_(kGenerateTTSMethod, RpcMethod::NORMAL_RPC, this->cc),
        stream_method_(kGenerateTTSStreamDescription.full_method_path,
                       RpcTypeOf(kGenerateTTSStreamDescription), this->cc) {}

  tts::Result<GenerateTTSLocalFileResponse> GenerateTTSLocalFile(
      grpc::ClientContext& context, const GenerateTTSLocalFileRequest& request) override {
    return Unary<GenerateTTSLocalFileResponse>(local_file_method_, context, request);
  }

  tts::Result<GenerateTTSResponse> GenerateTTS(grpc::ClientContext& context,
                                               const GenerateTTSRequest& request) override {
    return Unary<GenerateTTSResponse>(bytes_method_, context, request);
  }

  tts::Result<std::unique_ptr<TTSService_GenerateTTSStreamClient>> GenerateTTSStream(
      grpc::ClientContext& context, const GenerateTTSRequest& request) override {
    auto stream = std::make_unique<GenerateTTSStreamReader>(context);
    if (tts::Error err = stream->Start(*cc, stream_method_, request)) return err;
    return std::unique_ptr<TTSService_GenerateTTSStreamClient>(std::move(stream));
  }

 private:
  template <typename Response, typename Request>
  tts::Result<Response> Unary(const RpcMethod& method, grpc::ClientContext& context,
                              const Request& request) {
    grpc::ByteBuffer payload;
    grpc::Status status = grpc::internal::BlockingUnaryCall<Request, grpc::ByteBuffer>(
        cc.get(), method, &context, request, &payload);
    if (!status.ok()) return ErrorFromStatus(status);
    Response response;
    if (tts::Error err = DecodeReply(payload, response)) return err;
    return response;
  }

  // The connection handle; named as in the protocol's description of the stub.
  std::shared_ptr<grpc::ChannelInterface> cc;
  const RpcMethod local_file_method_;
  const RpcMethod bytes_method_;
  const RpcMethod stream_method_;
};

}  // namespace

std::unique_ptr<TTSServiceClient> NewTTSServiceClient(std::shared_ptr<grpc::ChannelInterface> cc) {
  return std::make_unique<tTSServiceClient>(std::move(cc));
}

}  // namespace tts_grpc
