/*
 * Pins the wire bytes of the messages, the readers' empty values and the schema's registered
 * names, so that a schema change which breaks existing peers fails here. Messages are filled
 * through the generated setters and compared with literal bytes, and the readers are tried on an
 * empty and on an absent message. The last test holds the generated descriptors against the
 * hand-written constants.
 */
#include "llm/tts_grpc/tts_protocol.h"

#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "experimental/users/wendlemoor/llm/tts_grpc/tts.grpc.pb.h"

namespace tts_grpc {
namespace {

// Built from an iterator range rather than a C string, so that zero bytes in the list do not end
// the text early.
std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

TEST(TTSProtocol, RequestsEncodeWithExplicitPresence) {
  GenerateTTSRequest abc;
  abc.set_input_text("abc");
  abc.set_voice_model("bm_george");
  abc.set_speaking_rate(1.0f);
  const std::string want = Bytes({0x0A, 0x03, 0x61, 0x62, 0x63, 0x12, 0x09, 0x62, 0x6D, 0x5F, 0x67,
                                  0x65, 0x6F, 0x72, 0x67, 0x65, 0x1D, 0x00, 0x00, 0x80, 0x3F});
  EXPECT_EQ(abc.SerializeAsString(), want);

  GenerateTTSLocalFileRequest local;
  local.set_input_text("abc");
  local.set_voice_model("bm_george");
  local.set_speaking_rate(1.0f);
  // Both request types must encode alike, field numbers included, hence the same expected bytes.
  EXPECT_EQ(local.SerializeAsString(), want);

  // Setting a field records its presence even when the value is empty, so all three still go on
  // the wire, while an untouched request encodes to nothing.
  GenerateTTSRequest empty_values;
  empty_values.set_input_text("");
  empty_values.set_voice_model("");
  empty_values.set_speaking_rate(0.0f);
  EXPECT_EQ(empty_values.SerializeAsString(), Bytes({0x0A, 0x00, 0x12, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(GenerateTTSRequest().SerializeAsString(), "");
}

TEST(TTSProtocol, ResponseEncodingAndReaders) {
  GenerateTTSResponse r;
  r.set_audio_content(Bytes({0x00, 0x00, 0x80, 0x3F}));
  r.set_audio_sample_rate(24000);
  // The rate is a varint, seven bits at a time from the lowest: 24000 splits into 0x40, 0x3B and
  // 0x01, and the high bit set on all but the last gives C0 BB 01.
  EXPECT_EQ(r.SerializeAsString(), Bytes({0x0A, 0x04, 0x00, 0x00, 0x80, 0x3F, 0x10, 0xC0, 0xBB, 0x01}));

  GenerateTTSResponse negative;
  negative.set_audio_sample_rate(-1);
  // A negative int32 is sign-extended to 64 bits first, so -1 takes ten bytes after the tag.
  EXPECT_EQ(negative.SerializeAsString(), Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));

  GenerateTTSResponse decoded;
  ASSERT_TRUE(decoded.ParseFromString(""));
  EXPECT_EQ(GetAudioSampleRate(&decoded), 0);
  EXPECT_EQ(GetAudioContent(&decoded), "");
  EXPECT_EQ(GetAudioSampleRate(nullptr), 0);
  EXPECT_EQ(GetAudioContent(nullptr), "");
  EXPECT_EQ(GetLocalTtsFilePath(nullptr), "");
  // The request readers are overloaded for two message types; a bare nullptr would be ambiguous.
  EXPECT_EQ(GetInputText(static_cast<const GenerateTTSRequest*>(nullptr)), "");
  EXPECT_EQ(GetSpeakingRate(static_cast<const GenerateTTSLocalFileRequest*>(nullptr)), 0.0f);

  r.Clear();
  EXPECT_FALSE(r.has_audio_content());
  EXPECT_EQ(r.SerializeAsString(), "");
}

TEST(TTSProtocol, SchemaRegisteredUnderItsFileName) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const google::protobuf::FileDescriptor* file = pool->FindFileByName(std::string(kSchemaFileName));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "experimental.users.wendlemoor.llm.tts_grpc");
  ASSERT_EQ(file->message_type_count(), 4);
  EXPECT_EQ(file->message_type(0)->name(), "GenerateTTSLocalFileRequest");
  EXPECT_EQ(file->message_type(3)->full_name(), "experimental.users.wendlemoor.llm.tts_grpc.GenerateTTSResponse");
  ASSERT_EQ(file->service_count(), 1);
  const google::protobuf::ServiceDescriptor* service = file->service(0);
  EXPECT_EQ(service->full_name(), kTTSServiceName);
  EXPECT_EQ(service->full_name(), ::experimental::users::wendlemoor::llm::tts_grpc::TTSService::service_full_name());

  // The method paths the code uses are the schema's.
  const char* paths[] = {kGenerateTTSLocalFileMethod, kGenerateTTSMethod,
                         kGenerateTTSStreamDescription.full_method_path};
  // Fatal on a mismatch, because the loop indexes both the paths and the schema's methods up to 2.
  ASSERT_EQ(service->method_count(), 3);
  for (int i = 0; i < 3; ++i) {
    const auto* method = service->method(i);
    // Compared by position, so the paths must be listed in the schema's declaration order.
    EXPECT_EQ(paths[i], "/" + service->full_name() + "/" + method->name());
    EXPECT_FALSE(method->client_streaming());
    EXPECT_EQ(method->server_streaming(), i == 2);
  }
  EXPECT_EQ(kGenerateTTSStreamDescription.stream_name, service->method(2)->name());
  EXPECT_TRUE(kGenerateTTSStreamDescription.server_streams);
  EXPECT_FALSE(kGenerateTTSStreamDescription.client_streams);
}

}  // namespace
}  // namespace tts_grpc
