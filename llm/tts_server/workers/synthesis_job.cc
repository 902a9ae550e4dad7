#include "llm/tts_server/workers/synthesis_job.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "llm/tts_server/audio/resampler.h"
#include "llm/tts_server/synthesis/sample_window.h"

namespace tts_server {
namespace {

// A pause: silence at the voice's rate (or the job's output rate), in
// turns like any piece.
tts::Result<JobEnd> RunPause(Synthesizer& synthesizer, const SynthesisJob& job, JobSink& sink) {
  tts::Result<int> rate = job.output_rate > 0 ? tts::Result<int>(job.output_rate) : synthesizer.SampleRate(job.voice);
  if (!rate.ok()) return rate.error();
  SampleWindow window(job.skip_samples, job.turn_seconds);
  window.Start(*rate);
  sink.Start(*rate);
  const auto total = static_cast<uint64_t>(std::llround(job.pause_seconds * *rate));
  const std::vector<float> zeros(4096, 0.0f);
  for (uint64_t made = 0; made < total && !window.full();) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), total - made));
    made += n;
    const std::span<const float> turn = window.Clip(std::span<const float>(zeros.data(), n));
    if (turn.empty()) continue;
    if (!sink.Audio(std::vector<float>(turn.begin(), turn.end()))) return JobEnd::kSpoken;
    if (sink.TurnFull() && made < total) return JobEnd::kCut;
  }
  return window.full() ? JobEnd::kCut : JobEnd::kSpoken;
}

}  // namespace

tts::Result<JobEnd> RunSynthesisJob(Synthesizer& synthesizer, const SynthesisJob& job, JobSink& sink) {
  if (job.pause_seconds > 0) return RunPause(synthesizer, job, sink);
  std::srand(1);
  const bool repeatable = synthesizer.Repeatable(job.voice);
  SampleWindow window(job.skip_samples, repeatable ? job.turn_seconds : 0);
  bool yielded = false;         // the call's buffer filled: the turn ends early
  bool stopped = false;         // the engine was told to stop
  std::vector<WordMark> words;  // the turn's, not yet with the sink
  // Set when the engine's rate is not the one asked for: turns and marks
  // then count the resampled audio, which is as repeatable as the engine's.
  std::optional<Resampler> resampler;
  double ratio = 1;
  tts::Error resample_error;
  auto deliver = [&](std::span<const float> samples) {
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
  };
  WordCallback on_word;
  if (job.words) {
    on_word = [&](WordMark word) {
      if (resampler) {
        word.first_sample = static_cast<uint64_t>(std::llround(static_cast<double>(word.first_sample) * ratio));
        word.end_sample = static_cast<uint64_t>(std::llround(static_cast<double>(word.end_sample) * ratio));
      }
      if (window.Gives(word.first_sample)) words.push_back(word);
    };
  }
  tts::Error err = synthesizer.Synthesize(
      job.voice, job.text, job.rate,
      [&](int sample_rate) {
        int rate = sample_rate;
        if (job.output_rate > 0 && job.output_rate != sample_rate) {
          resampler.emplace();
          resample_error = resampler->Init(sample_rate, job.output_rate);
          if (resample_error) return SinkAction::kStop;
          ratio = static_cast<double>(job.output_rate) / sample_rate;
          rate = job.output_rate;
        }
        window.Start(rate);
        sink.Start(rate);
        return SinkAction::kContinue;
      },
      [&](std::span<const float> samples) {
        if (resampler) {
          tts::Result<std::span<const float>> converted = resampler->Process(samples, false);
          if (!converted.ok()) {
            resample_error = converted.error();
            return SinkAction::kStop;
          }
          samples = *converted;
        }
        const SinkAction action = deliver(samples);
        stopped = action == SinkAction::kStop;
        return action;
      },
      on_word);
  if (resample_error)
    return tts::Error::Status(tts::StatusCode::kInternal, "synthesis failed: " + resample_error.text());
  // The resampler's tail, once the engine has said all.
  if (resampler && !stopped && !err) {
    tts::Result<std::span<const float>> tail = resampler->Process({}, true);
    if (!tail.ok()) return tts::Error::Status(tts::StatusCode::kInternal, "synthesis failed: " + tail.error().text());
    deliver(*tail);
  }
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
