#include "llm/tts_server/workers/synthesis_job.h"

#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "llm/tts_server/synthesis/sample_window.h"

namespace tts_server {

tts::Result<JobEnd> RunSynthesisJob(Synthesizer& synthesizer, const SynthesisJob& job, JobSink& sink) {
  std::srand(1);
  const bool repeatable = synthesizer.Repeatable(job.voice);
  SampleWindow window(job.skip_samples, repeatable ? job.turn_seconds : 0);
  bool yielded = false;         // the call's buffer filled: the turn ends early
  std::vector<WordMark> words;  // the turn's, not yet with the sink
  WordCallback on_word;
  if (job.words) {
    on_word = [&](const WordMark& word) {
      if (window.Gives(word.first_sample)) words.push_back(word);
    };
  }
  const tts::Error err = synthesizer.Synthesize(
      job.voice, job.text, job.rate,
      [&](int sample_rate) {
        window.Start(sample_rate);
        sink.Start(sample_rate);
        return SinkAction::kContinue;
      },
      [&](std::span<const float> samples) {
        const std::span<const float> turn = window.Clip(samples);
        if (!turn.empty()) {
          if (!words.empty()) sink.Words(std::exchange(words, {}));
          if (!sink.Audio(std::vector<float>(turn.begin(), turn.end()))) return SinkAction::kStop;
          if (repeatable && sink.TurnFull()) {
            yielded = true;
            return SinkAction::kStop;
          }
        }
        return window.full() ? SinkAction::kStop : SinkAction::kContinue;
      },
      on_word);
  // Words timed at the very end of the audio have none left to go before;
  // those after a turn that yielded start in the next turn's audio.
  if (!words.empty() && !yielded && (!err || err.Is(Cancelled()))) sink.Words(std::move(words));
  // A turn that reached its length, or yielded, stopped the engine: that is
  // no error.
  if (window.full() || yielded) return JobEnd::kCut;
  if (!err || err.Is(Cancelled())) return JobEnd::kSpoken;
  return err;
}

}  // namespace tts_server
