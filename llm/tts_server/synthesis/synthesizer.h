#ifndef LLM_TTS_SERVER_SYNTHESIS_SYNTHESIZER_H_
#define LLM_TTS_SERVER_SYNTHESIS_SYNTHESIZER_H_

#include <functional>
#include <memory>
#include <string_view>

#include "llm/base/error.h"
#include "llm/tts_server/synthesis/speech_engine.h"
#include "llm/tts_server/synthesis/voice_catalog.h"

namespace tts_server {

// Told the sample rate of a synthesis before its first samples; kStop ends
// the synthesis before it starts (it then returns Cancelled()).
using StartCallback = std::function<SinkAction(int sample_rate)>;

// Speaks a text with a client's voice name: picks the engine and engine voice
// from the voice catalog (ResolveVoice) and runs that engine. Validates only
// the voice name; the text and rate go to the engine as they are. Owns its
// engines. Thread-safe when its engines are (the real ones are).
class Synthesizer {
 public:
  // `flite` speaks the catalog's flite voices, `espeak_ng` its espeak-ng
  // voices. Neither may be null.
  Synthesizer(std::unique_ptr<SpeechEngine> flite, std::unique_ptr<SpeechEngine> espeak_ng);

  // A synthesizer over the real FliteEngine and EspeakEngine (with
  // espeak-ng's default data).
  static std::unique_ptr<Synthesizer> WithSystemEngines();

  // The sample rate `voice_name` speaks at. Fails for an invalid voice name
  // (ResolveVoice's error) or when its engine cannot serve the voice.
  tts::Result<int> SampleRate(std::string_view voice_name);

  // Synthesizes `text` with `voice_name` (empty for the default voice) at
  // `rate` (see SpeechEngine::Synthesize). Calls `on_start` once with the
  // sample rate, then `on_samples` with each piece of samples at that rate.
  // Returns no error when all the text was spoken; Cancelled() when either
  // callback returned kStop; otherwise the error of the voice name (before
  // any callback) or of the engine, unchanged.
  tts::Error Synthesize(std::string_view voice_name, std::string_view text, double rate, const StartCallback& on_start,
                        const SampleCallback& on_samples);

  // The same, also telling `on_word` where each word is and when it is
  // heard, before its audio (see SpeechEngine::SynthesizeWithWords).
  tts::Error Synthesize(std::string_view voice_name, std::string_view text, double rate, const StartCallback& on_start,
                        const SampleCallback& on_samples, const WordCallback& on_word);

  // True when `voice_name` is valid and its engine is repeatable (see
  // SpeechEngine::repeatable).
  bool Repeatable(std::string_view voice_name);

 private:
  struct Choice {
    SpeechEngine* engine;
    EngineVoice voice;
  };
  tts::Result<Choice> Choose(std::string_view voice_name);

  std::unique_ptr<SpeechEngine> flite_;
  std::unique_ptr<SpeechEngine> espeak_ng_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_SYNTHESIS_SYNTHESIZER_H_
