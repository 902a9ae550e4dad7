#ifndef LLM_TTS_GRPC_RPC_PAYLOAD_H_
#define LLM_TTS_GRPC_RPC_PAYLOAD_H_

// Messages as the raw payloads the RPC library carries. Both sides of the
// protocol move payloads, not typed messages, so that decoding stays in our
// hands (and with it the texts of its errors).

#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>
#include <grpcpp/support/byte_buffer.h>

#include <string>

#include "llm/base/error.h"

namespace tts_grpc {

// Serializes `message` into a fresh payload, in slices of at most 1 MiB.
// Fails (status Internal "grpc: error while marshaling: ...") for a message
// larger than 2 GiB, which the wire format cannot carry. Thread-safe.
tts::Result<grpc::ByteBuffer> EncodePayload(const google::protobuf::MessageLite& message);

// Internal "grpc: error unmarshalling request: <reason>": a request payload
// that did not decode.
tts::Error UnmarshalError(const std::string& reason);

// Parses the request payload `payload` into `message`; UnmarshalError when
// there is none (the call carries no request), it does not parse, or
// required fields are missing. Leaves `payload` as it was. Thread-safe.
tts::Error DecodePayload(const grpc::ByteBuffer& payload, google::protobuf::Message& message);

}  // namespace tts_grpc

#endif  // LLM_TTS_GRPC_RPC_PAYLOAD_H_
