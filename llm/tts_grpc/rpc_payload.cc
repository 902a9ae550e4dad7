/*
 * Serializes a protobuf message into a gRPC byte buffer, measuring it first so that an oversized
 * one becomes an error before any buffer is filled.
 */
#include "llm/tts_grpc/rpc_payload.h"

#include <grpcpp/support/proto_buffer_writer.h>

#include <climits>
#include <string>

namespace tts_grpc {

tts::Result<grpc::ByteBuffer> EncodePayload(const google::protobuf::MessageLite& message) {
  const size_t size = message.ByteSizeLong();
  // The writer takes the total as an int, so a size above INT_MAX would not survive the cast
  // below.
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

}  // namespace tts_grpc
