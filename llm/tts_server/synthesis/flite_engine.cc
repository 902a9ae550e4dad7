#include "llm/tts_server/synthesis/flite_engine.h"

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "llm/base/format.h"
#include "llm/tts_server/synthesis/sentence_splitter.h"

extern "C" {
#include <flite/flite.h>

// Defined by the voice libraries, declared by no header.
cst_voice* register_cmu_us_rms(const char* voxdir);
cst_voice* register_cmu_us_slt(const char* voxdir);
cst_voice* register_cmu_us_awb(const char* voxdir);
cst_voice* register_cmu_us_kal16(const char* voxdir);
}

namespace tts_server {
namespace {

struct FliteState {
  tts::Error error;  // set when initialisation failed
  std::map<std::string, cst_voice*, std::less<>> voices;
};

// Initialises flite and its voices on first call; later calls return the
// same state. Thread-safe.
const FliteState& State() {
  static FliteState state;
  static std::once_flag once;
  std::call_once(once, [] {
    flite_init();
    const struct {
      const char* name;
      cst_voice* (*load)(const char*);
    } kVoices[] = {
        {"rms", register_cmu_us_rms},
        {"slt", register_cmu_us_slt},
        {"awb", register_cmu_us_awb},
        {"kal16", register_cmu_us_kal16},
    };
    for (const auto& v : kVoices) {
      cst_voice* voice = v.load(nullptr);
      if (voice == nullptr) {
        state.error = tts::Error::New(std::string("flite: cannot load the voice ") + v.name);
        return;
      }
      state.voices.emplace(v.name, voice);
    }
  });
  return state;
}

// Serialises every use of flite after initialisation.
std::mutex& FliteMutex() {
  static std::mutex mutex;
  return mutex;
}

int OnFliteSamples(const cst_wave* wave, int start, int size, int /*last*/,
                   cst_audio_streaming_info* info) {
  Pcm16Relay& relay = *static_cast<Pcm16Relay*>(info->userdata);
  if (wave->sample_rate != FliteEngine::kSampleRate || wave->num_channels != 1) {
    relay.Fail(tts::Error::New("flite: unexpected audio format: " + std::to_string(wave->num_channels) +
                               " channel(s) at " + std::to_string(wave->sample_rate) + " Hz"));
    return CST_AUDIO_STREAM_STOP;
  }
  if (size <= 0) return CST_AUDIO_STREAM_CONT;
  return relay.Deliver(wave->samples + start, static_cast<size_t>(size)) ? CST_AUDIO_STREAM_CONT
                                                                          : CST_AUDIO_STREAM_STOP;
}

tts::Result<cst_voice*> FindVoice(const std::string& name) {
  const FliteState& state = State();
  if (state.error) return state.error;
  auto it = state.voices.find(name);
  if (it == state.voices.end()) return tts::Error::New("flite: unknown voice " + tts::Quote(name));
  return it->second;
}

}  // namespace

tts::Result<int> FliteEngine::SampleRate(const std::string& voice) {
  tts::Result<cst_voice*> found = FindVoice(voice);
  if (!found.ok()) return found.error();
  return kSampleRate;
}

tts::Error FliteEngine::Synthesize(const std::string& voice, std::string_view text, double rate,
                                   const SampleCallback& on_samples) {
  if (tts::Error error = CheckRate(rate)) return error;
  tts::Result<cst_voice*> found = FindVoice(voice);
  if (!found.ok()) return found.error();
  Pcm16Relay relay(on_samples, "flite");
  for (std::string_view sentence : SplitSentences(text)) {
    const std::string input(sentence);
    std::lock_guard<std::mutex> lock(FliteMutex());
    cst_audio_streaming_info* info = new_audio_streaming_info();
    info->asc = OnFliteSamples;
    info->userdata = &relay;
    // Features set on the utterance shadow the voice's own without changing
    // them; the utterance takes ownership of `info`. The rate scales the
    // voice's own pace (some voices stretch their durations) rather than
    // replacing it.
    cst_utterance* utterance = new_utterance();
    feat_set(utterance->features, "streaming_info", audio_streaming_info_val(info));
    const float own_stretch = get_param_float((*found)->features, "duration_stretch", 1.0f);
    feat_set_float(utterance->features, "duration_stretch",
                   static_cast<float>(own_stretch / rate));
    utt_set_input_text(utterance, input.c_str());
    utt_init(utterance, *found);
    const bool synthesized = utt_synth(utterance) != nullptr;
    delete_utterance(utterance);
    if (tts::Error outcome = relay.Outcome()) return outcome;
    if (!synthesized) return tts::Error::New("flite: cannot synthesize " + tts::Quote(input));
  }
  return {};
}

}  // namespace tts_server
