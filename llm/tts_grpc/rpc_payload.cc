/*
 * Converts between protobuf messages and the byte buffers that gRPC carries, keeping no state
 * between calls. Every failure comes back as an Internal status error; the decoding side builds
 * its errors through UnmarshalError, so they share one prefix.
 */
#include "llm/tts_grpc/rpc_payload.h"

#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <climits>
#include <string>

namespace tts_grpc {

tts::Result<grpc::ByteBuffer> EncodePayload(const google::protobuf::MessageLite& message) {
  const size_t size = message.ByteSizeLong();
  // Guards the narrowing cast to int below: 2147483647 bytes still pass, 2147483648 would not fit.
  if (size > INT_MAX) {
    return tts::Error::Status(tts::StatusCode::kInternal, "grpc: error while marshaling: message of " +
                                                              std::to_string(size) + " bytes exceeds 2 GiB");
  }
  grpc::ByteBuffer payload;
  grpc::ProtoBufferWriter writer(&payload, grpc::kProtoBufferWriterMaxBufferLength, static_cast<int>(size));
  if (!message.SerializeToZeroCopyStream(&writer)) {
    return tts::Error::Status(tts::StatusCode::kInternal, "grpc: error while marshaling: " + message.GetTypeName());
  }
  return payload;
}

tts::Error UnmarshalError(const std::string& reason) {
  return tts::Error::Status(tts::StatusCode::kInternal, "grpc: error unmarshalling request: " + reason);
}

tts::Error DecodePayload(const grpc::ByteBuffer& payload, google::protobuf::Message& message) {
  // A buffer that was never filled is refused here, whereas a valid one of zero bytes goes on and
  // parses as a message with no fields set.
  if (!payload.Valid()) return UnmarshalError("the call carries no request message");
  grpc::ByteBuffer readable(payload);  // the reader consumes what it reads
  grpc::ProtoBufferReader reader(&readable);
  if (!reader.status().ok()) return UnmarshalError(reader.status().error_message());
  // The partial parse tolerates missing required fields, so malformed bytes fail here and absent
  // fields get their own error, with their names, below.
  if (!message.ParsePartialFromZeroCopyStream(&reader)) {
    return UnmarshalError("invalid wire data for " + message.GetTypeName());
  }
  if (!message.IsInitialized()) {
    return UnmarshalError("missing required fields: " + message.InitializationErrorString());
  }
  return tts::Error();
}

}  // namespace tts_grpc
