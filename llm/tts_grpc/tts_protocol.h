#ifndef LLM_TTS_GRPC_TTS_PROTOCOL_H_
#define LLM_TTS_GRPC_TTS_PROTOCOL_H_

// The speech service protocol as both sides see it: the message types
// generated from tts.proto, their field readers, the service's names and
// method paths, and the stream description shared by the client stub and the
// service descriptor.

#include <string>
#include <string_view>

#include "experimental/users/wendlemoor/llm/tts_grpc/tts.pb.h"

namespace tts_grpc {

using ::experimental::users::wendlemoor::llm::tts_grpc::GenerateTTSLocalFileRequest;
using ::experimental::users::wendlemoor::llm::tts_grpc::GenerateTTSLocalFileResponse;
using ::experimental::users::wendlemoor::llm::tts_grpc::GenerateTTSRequest;
using ::experimental::users::wendlemoor::llm::tts_grpc::GenerateTTSResponse;

// The name under which the schema registers with the message runtime.
inline constexpr std::string_view kSchemaFileName = "experimental/users/wendlemoor/llm/tts_grpc/tts.proto";

// The service's full name: the schema package, a point, the service name.
inline constexpr std::string_view kTTSServiceName = "experimental.users.wendlemoor.llm.tts_grpc.TTSService";

// Full method paths: "/", the service's full name, "/", the method name.
// Literals rather than computed strings because the RPC library keeps the
// pointer for the life of the channel.
inline constexpr const char* kGenerateTTSLocalFileMethod =
    "/experimental.users.wendlemoor.llm.tts_grpc.TTSService/GenerateTTSLocalFile";
inline constexpr const char* kGenerateTTSMethod = "/experimental.users.wendlemoor.llm.tts_grpc.TTSService/GenerateTTS";
inline constexpr const char* kGenerateTTSStreamMethod =
    "/experimental.users.wendlemoor.llm.tts_grpc.TTSService/GenerateTTSStream";

// How a streaming method streams. The client stub opens GenerateTTSStream
// with kGenerateTTSStreamDescription and the service descriptor lists that
// same object as its stream, so both sides agree by construction.
struct StreamDescription {
  std::string_view stream_name;
  const char* full_method_path;
  bool server_streams;
  bool client_streams;
};

inline constexpr StreamDescription kGenerateTTSStreamDescription{"GenerateTTSStream", kGenerateTTSStreamMethod,
                                                                 /*server_streams=*/true,
                                                                 /*client_streams=*/false};

// Field readers that also accept an absent message (nullptr): an absent
// message or field reads as the empty value of the field's type. They return
// copies only of scalars; text and bytes are returned by reference, valid as
// long as the message lives (or forever, for the shared empty value).
const std::string& GetInputText(const GenerateTTSRequest* m);
const std::string& GetInputText(const GenerateTTSLocalFileRequest* m);
const std::string& GetVoiceModel(const GenerateTTSRequest* m);
const std::string& GetVoiceModel(const GenerateTTSLocalFileRequest* m);
float GetSpeakingRate(const GenerateTTSRequest* m);
float GetSpeakingRate(const GenerateTTSLocalFileRequest* m);
const std::string& GetLocalTtsFilePath(const GenerateTTSLocalFileResponse* m);
const std::string& GetAudioContent(const GenerateTTSResponse* m);
int32_t GetAudioSampleRate(const GenerateTTSResponse* m);

}  // namespace tts_grpc

#endif  // LLM_TTS_GRPC_TTS_PROTOCOL_H_
