#ifndef LLM_TTS_SERVER_SYNTHESIS_ESPEAK_ENGINE_H_
#define LLM_TTS_SERVER_SYNTHESIS_ESPEAK_ENGINE_H_

#include <string>
#include <string_view>

#include "llm/base/error.h"
#include "llm/tts_server/synthesis/speech_engine.h"

namespace tts_server {

// Speech from espeak-ng, for its voices by name with an optional variant:
// "es", "fr", "pt-br", "es+f3", "cmn+m7". Variants must exist in its data
// (an unknown one is an error, not silently ignored as espeak-ng would).
// The samples are espeak-ng's own rate, 22050 Hz with its usual data.
//
// The speaking rate becomes espeak-ng's words per minute: 175 × rate, clamped
// to the 80..450 it accepts. The whole text goes to espeak-ng at once; it
// streams pieces of about 50 ms and stops at the end of the piece after a
// stop is asked for.
//
// espeak-ng keeps process-wide state that is not safe for concurrent use:
// every EspeakEngine shares one lock, held for a whole synthesis (espeak-ng
// runs hundreds of times faster than real time). Thread-safe.
class EspeakEngine final : public SpeechEngine {
 public:
  // `data_path` is espeak-ng's data directory; empty means the library's
  // default (or $ESPEAK_DATA_PATH). espeak-ng is initialised once per
  // process, on first use, with the directory of the engine that first
  // needs it; an initialisation failure is then reported by every call.
  explicit EspeakEngine(std::string data_path = {});

  // espeak-ng's sample rate when `voice` exists; an error when espeak-ng
  // cannot be initialised or the voice or variant does not exist.
  tts::Result<int> SampleRate(const std::string& voice) override;

  // See SpeechEngine::Synthesize. The callback runs with the espeak-ng lock
  // held.
  tts::Error Synthesize(const std::string& voice, std::string_view text, double rate,
                        const SampleCallback& on_samples) override;

  // See SpeechEngine::SynthesizeWithWords. espeak-ng tells where each word
  // starts, in characters of the text and in samples, but not where it ends:
  // each word's audio is held back until the next word or the end of its
  // clause comes (a few milliseconds of synthesis), and its mark ends at its
  // last sound before that. A word is the text from where espeak-ng puts it
  // to its next word in the same run of non-blanks, or the run's end, so
  // that a language written without spaces still gets a mark a word. Both
  // callbacks run with the espeak-ng lock held.
  tts::Error SynthesizeWithWords(const std::string& voice, std::string_view text, double rate,
                                 const SampleCallback& on_samples, const WordCallback& on_word) override;
  // No: espeak-ng carries synthesis state from one text to the next, so the
  // same text spoken twice in a row gives different samples.
  bool repeatable() const override { return false; }

 private:
  std::string data_path_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_SYNTHESIS_ESPEAK_ENGINE_H_
