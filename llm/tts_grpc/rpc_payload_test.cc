/*
 * Round-trips messages through EncodePayload and the library's own reader, for an empty message, a
 * small one and one that spans several slices. Each case checks the payload's length and slice
 * count before decoding it.
 */
#include "llm/tts_grpc/rpc_payload.h"

#include <grpcpp/support/proto_buffer_reader.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/tts_grpc/tts_protocol.h"

namespace tts_grpc {
namespace {

TEST(EncodePayload, DecodesBackToTheSameMessageAtEverySize) {
  struct Case {
    const char* name;
    size_t audio_bytes;
    // A lower bound: 3 MiB + 7 bytes of audio cannot fit in three slices of at most 1 MiB, so at
    // least 4 are expected.
    size_t min_slices;
  };
  const Case cases[] = {
      {"empty message", 0, 0},
      {"small", 5, 1},
      // Larger than one slice: the payload must join its slices in order.
      {"several slices", 3 * 1024 * 1024 + 7, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerateTTSResponse message;
    // With no field set the message serializes to zero bytes, which makes the empty case.
    if (c.audio_bytes > 0) {
      std::string audio(c.audio_bytes, '\0');
      for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7 + i / 4096);
      message.set_audio_content(audio);
      message.set_audio_sample_rate(24000);
    }

    tts::Result<grpc::ByteBuffer> payload = EncodePayload(message);

    ASSERT_TRUE(payload.ok()) << payload.error().text();
    ASSERT_TRUE(payload->Valid());  // also when empty: an empty message is a message
    EXPECT_EQ(payload->Length(), message.ByteSizeLong());
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(payload->Dump(&slices).ok());
    EXPECT_GE(slices.size(), c.min_slices);
    grpc::ProtoBufferReader reader(&*payload);
    GenerateTTSResponse decoded;
    ASSERT_TRUE(decoded.ParseFromZeroCopyStream(&reader));
    // Lite messages have no equality operator, so their encodings are compared instead.
    EXPECT_EQ(decoded.SerializeAsString(), message.SerializeAsString());
  }
}

}  // namespace
}  // namespace tts_grpc
