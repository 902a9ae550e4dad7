#ifndef LLM_TTS_SERVER_SYNTHESIS_FLITE_ENGINE_H_
#define LLM_TTS_SERVER_SYNTHESIS_FLITE_ENGINE_H_

#include <string>
#include <string_view>

#include "llm/base/error.h"
#include "llm/tts_server/synthesis/speech_engine.h"

namespace tts_server {

// English speech from flite's built-in voices "rms" (US male), "slt" (US
// female), "awb" (Scottish male) and "kal16" (US male, diphone), all at 16 kHz.
//
// The text is split into sentences (SplitSentences) synthesized one by one,
// each streamed as flite produces it in pieces of about 20 ms, so the first
// samples come after one sentence's analysis and a stop takes effect within a
// piece. The speaking rate sets flite's "duration_stretch" to 1 / rate for
// each utterance, leaving the shared voices untouched.
//
// flite keeps process-wide state (voices, lexicon) that is not safe for
// concurrent use: every FliteEngine shares one lock, taken for each sentence,
// so concurrent syntheses take turns sentence by sentence. flite is
// initialised once per process, on first use. Thread-safe.
class FliteEngine final : public SpeechEngine {
 public:
  static constexpr int kSampleRate = 16000;

  // kSampleRate for a known voice; an error for an unknown one.
  tts::Result<int> SampleRate(const std::string& voice) override;

  // See SpeechEngine::Synthesize. The callback runs with the flite lock held.
  tts::Error Synthesize(const std::string& voice, std::string_view text, double rate,
                        const SampleCallback& on_samples) override;

  // See SpeechEngine::SynthesizeWithWords. A mark is a token of flite's own
  // tokenizer (the text between whitespace, without the punctuation around
  // it), timed from its words' phone segments as flite planned them before
  // making the sentence's audio: exact to flite's plan, within a pitch
  // period or a 5 ms frame of the audio. Each mark comes just before the
  // piece of samples its word starts in. Both callbacks run with the flite
  // lock held.
  tts::Error SynthesizeWithWords(const std::string& voice, std::string_view text, double rate,
                                 const SampleCallback& on_samples, const WordCallback& on_word) override;
  // Its only varying input is the noise it draws from rand().
  bool repeatable() const override { return true; }
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_SYNTHESIS_FLITE_ENGINE_H_
