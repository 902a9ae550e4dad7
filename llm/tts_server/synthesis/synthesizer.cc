/*
 * Maps a client's voice name to an engine and engine voice, then hands the request to that engine.
 * The public calls that take a voice name go through Choose first, so a bad name is refused before
 * an engine is asked anything. Between calls the object keeps just its two engines.
 */
#include "llm/tts_server/synthesis/synthesizer.h"

#include <cassert>
#include <utility>

#include "llm/tts_server/synthesis/espeak_engine.h"
#include "llm/tts_server/synthesis/flite_engine.h"

namespace tts_server {

Synthesizer::Synthesizer(std::unique_ptr<SpeechEngine> flite, std::unique_ptr<SpeechEngine> espeak_ng)
    : flite_(std::move(flite)), espeak_ng_(std::move(espeak_ng)) {
  // Later calls dereference the chosen engine without a null check.
  assert(flite_ != nullptr && espeak_ng_ != nullptr);
}

std::unique_ptr<Synthesizer> Synthesizer::WithSystemEngines() {
  return std::make_unique<Synthesizer>(std::make_unique<FliteEngine>(), std::make_unique<EspeakEngine>());
}

tts::Result<Synthesizer::Choice> Synthesizer::Choose(std::string_view voice_name) {
  tts::Result<EngineVoice> voice = ResolveVoice(voice_name);
  if (!voice.ok()) return voice.error();
  // A borrowed pointer: a Choice must not outlive this Synthesizer, which owns the engine.
  SpeechEngine* engine = voice->engine == EngineKind::kFlite ? flite_.get() : espeak_ng_.get();
  return Choice{engine, std::move(voice).value()};
}

tts::Result<int> Synthesizer::SampleRate(std::string_view voice_name) {
  tts::Result<Choice> choice = Choose(voice_name);
  if (!choice.ok()) return choice.error();
  return choice->engine->SampleRate(choice->voice.voice);
}

bool Synthesizer::Repeatable(std::string_view voice_name) {
  tts::Result<Choice> choice = Choose(voice_name);
  // An invalid name gives false here, not an error.
  return choice.ok() && choice->engine->repeatable();
}

tts::Error Synthesizer::Synthesize(std::string_view voice_name, std::string_view text, double rate,
                                   const StartCallback& on_start, const SampleCallback& on_samples) {
  return Synthesize(voice_name, text, rate, on_start, on_samples, {});
}

tts::Error Synthesizer::Synthesize(std::string_view voice_name, std::string_view text, double rate,
                                   const StartCallback& on_start, const SampleCallback& on_samples,
                                   const WordCallback& on_word) {
  tts::Result<Choice> choice = Choose(voice_name);
  if (!choice.ok()) return choice.error();
  tts::Result<int> sample_rate = choice->engine->SampleRate(choice->voice.voice);
  if (!sample_rate.ok()) return sample_rate.error();
  // The rate is looked up first because on_start needs it; for "bm_george" that is 16000. A kStop
  // here returns before the engine has been given any text.
  if (on_start(sample_rate.value()) == SinkAction::kStop) return Cancelled();
  return choice->engine->SynthesizeWithWords(choice->voice.voice, text, rate, on_samples, on_word);
}

}  // namespace tts_server
