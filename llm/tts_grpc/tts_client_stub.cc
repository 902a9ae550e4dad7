#include "llm/tts_grpc/tts_client_stub.h"

#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "llm/tts_grpc/rpc_payload.h"
#include "llm/tts_grpc/rpc_status.h"

namespace tts_grpc {
namespace {

// The stream is opened, sent its one request and half-closed in one go.
static_assert(kGenerateTTSStreamDescription.server_streams && !kGenerateTTSStreamDescription.client_streams,
              "a stream with a client-side stream needs a sending stub");

// Replies arrive as raw payloads and are decoded here: the library's own
// decoding turns a reply that does not decode into a failed read that looks
// like the end of a stream, or into Unimplemented "No message returned for
// unary request". Returns an Internal status error for such a reply.
tts::Error DecodeReply(grpc::ByteBuffer& payload, google::protobuf::MessageLite& message) {
  grpc::ProtoBufferReader reader(&payload);
  if (!reader.status().ok()) return ErrorFromStatus(reader.status());
  if (!message.ParseFromZeroCopyStream(&reader)) {
    return tts::Error::Status(
        tts::StatusCode::kInternal,
        "grpc: failed to unmarshal the received message: invalid wire data for " + message.GetTypeName());
  }
  return tts::Error();
}

// A completion queue of one call, driven by the calling thread: every
// operation is waited for before the next one starts, so at most one is ever
// pending. Drained when destroyed, as the library requires.
class CallQueue {
 public:
  CallQueue() = default;
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;
  ~CallQueue() {
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  grpc::CompletionQueue* get() { return &cq_; }
  void* tag() { return this; }

  // Waits for the one pending operation; returns whether it succeeded.
  bool Await() {
    void* tag = nullptr;
    bool ok = false;
    return cq_.Next(&tag, &ok) && ok;
  }

 private:
  grpc::CompletionQueue cq_;
};

// Reads a server stream over a generic call: its start reports a call that
// could not begin, and the one request goes with the half-close.
class GenerateTTSStreamReader final : public TTSService_GenerateTTSStreamClient {
 public:
  explicit GenerateTTSStreamReader(grpc::ClientContext& context) : context_(context) {}

  ~GenerateTTSStreamReader() override {
    if (call_ && !finished_) {
      context_.TryCancel();
      Finish();
    }
  }

  // Starts the call and sends the request; on failure returns the call's
  // final status.
  tts::Error Start(grpc::GenericStub& stub, const std::string& method, const grpc::ByteBuffer& request) {
    call_ = stub.PrepareCall(&context_, method, cq_.get());
    call_->StartCall(cq_.tag());
    if (!cq_.Await()) return Finish();
    call_->WriteLast(request, grpc::WriteOptions(), cq_.tag());
    if (!cq_.Await()) return Finish();
    return tts::Error();
  }

  tts::Result<std::unique_ptr<GenerateTTSResponse>> Recv() override {
    if (finished_) return final_;
    grpc::ByteBuffer payload;
    call_->Read(&payload, cq_.tag());
    if (!cq_.Await()) return Finish();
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
  // Collects the call's status once no message will come any more.
  tts::Error Finish() {
    grpc::Status status;
    call_->Finish(&status, cq_.tag());
    cq_.Await();
    finished_ = true;
    final_ = status.ok() ? tts::EndOfStream() : ErrorFromStatus(status);
    return final_;
  }

  grpc::ClientContext& context_;
  CallQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;  // destroyed before cq_
  bool finished_ = false;
  tts::Error final_;
};

// The only implementation of TTSServiceClient.
class tTSServiceClient final : public TTSServiceClient {
 public:
  explicit tTSServiceClient(std::shared_ptr<grpc::ChannelInterface> cc) : cc(std::move(cc)), stub_(this->cc) {}

  tts::Result<GenerateTTSLocalFileResponse> GenerateTTSLocalFile(grpc::ClientContext& context,
                                                                 const GenerateTTSLocalFileRequest& request) override {
    return Unary<GenerateTTSLocalFileResponse>(local_file_method_, context, request);
  }

  tts::Result<GenerateTTSResponse> GenerateTTS(grpc::ClientContext& context,
                                               const GenerateTTSRequest& request) override {
    return Unary<GenerateTTSResponse>(bytes_method_, context, request);
  }

  tts::Result<std::unique_ptr<TTSService_GenerateTTSStreamClient>> GenerateTTSStream(
      grpc::ClientContext& context, const GenerateTTSRequest& request) override {
    tts::Result<grpc::ByteBuffer> payload = EncodePayload(request);
    if (!payload.ok()) return payload.error();
    auto stream = std::make_unique<GenerateTTSStreamReader>(context);
    if (tts::Error err = stream->Start(stub_, stream_method_, *payload)) return err;
    return std::unique_ptr<TTSService_GenerateTTSStreamClient>(std::move(stream));
  }

 private:
  template <typename Response>
  tts::Result<Response> Unary(const std::string& method, grpc::ClientContext& context,
                              const google::protobuf::MessageLite& request) {
    tts::Result<grpc::ByteBuffer> payload = EncodePayload(request);
    if (!payload.ok()) return payload.error();
    grpc::ByteBuffer reply;
    grpc::Status status;
    {
      CallQueue cq;
      std::unique_ptr<grpc::GenericClientAsyncResponseReader> call =
          stub_.PrepareUnaryCall(&context, method, *payload, cq.get());
      call->StartCall();
      call->Finish(&reply, &status, cq.tag());
      cq.Await();  // `status` tells how it went
    }
    if (!status.ok()) return ErrorFromStatus(status);
    Response response;
    if (tts::Error err = DecodeReply(reply, response)) return err;
    return response;
  }

  // The connection handle; named as in the protocol's description of the stub.
  std::shared_ptr<grpc::ChannelInterface> cc;
  grpc::GenericStub stub_;
  const std::string local_file_method_ = kGenerateTTSLocalFileMethod;
  const std::string bytes_method_ = kGenerateTTSMethod;
  const std::string stream_method_ = kGenerateTTSStreamDescription.full_method_path;
};

}  // namespace

std::unique_ptr<TTSServiceClient> NewTTSServiceClient(std::shared_ptr<grpc::ChannelInterface> cc) {
  return std::make_unique<tTSServiceClient>(std::move(cc));
}

}  // namespace tts_grpc
