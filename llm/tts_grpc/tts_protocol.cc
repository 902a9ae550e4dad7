#include "llm/tts_grpc/tts_protocol.h"

namespace tts_grpc {
namespace {

const std::string& EmptyText() {
  static const std::string kEmpty;
  return kEmpty;
}

}  // namespace

// Generated accessors already yield the empty value for an absent field
// (the schema declares no defaults); only the absent message needs care.
const std::string& GetInputText(const GenerateTTSRequest* m) { return m ? m->input_text() : EmptyText(); }
const std::string& GetInputText(const GenerateTTSLocalFileRequest* m) { return m ? m->input_text() : EmptyText(); }
const std::string& GetVoiceModel(const GenerateTTSRequest* m) { return m ? m->voice_model() : EmptyText(); }
const std::string& GetVoiceModel(const GenerateTTSLocalFileRequest* m) { return m ? m->voice_model() : EmptyText(); }
float GetSpeakingRate(const GenerateTTSRequest* m) { return m ? m->speaking_rate() : 0.0f; }
float GetSpeakingRate(const GenerateTTSLocalFileRequest* m) { return m ? m->speaking_rate() : 0.0f; }
const std::string& GetLocalTtsFilePath(const GenerateTTSLocalFileResponse* m) {
  return m ? m->local_tts_file_path() : EmptyText();
}
const std::string& GetAudioContent(const GenerateTTSResponse* m) { return m ? m->audio_content() : EmptyText(); }
int32_t GetAudioSampleRate(const GenerateTTSResponse* m) { return m ? m->audio_sample_rate() : 0; }

}  // namespace tts_grpc
