#ifndef LLM_TTS_SERVER_SYNTHESIS_SAMPLE_WINDOW_H_
#define LLM_TTS_SERVER_SYNTHESIS_SAMPLE_WINDOW_H_

#include <cstdint>
#include <span>

namespace tts_server {

// The part of a piece's samples that one turn speaks: the piece is
// synthesized from its start again, the samples an earlier turn already gave
// are dropped, and the turn ends after `turn_seconds` of new audio. The
// engines are deterministic, so turns joined end to end give exactly the
// audio of the whole piece. Not thread-safe.
class SampleWindow {
 public:
  // Drops the first `skip_samples`; passes on at most `turn_seconds` of audio
  // after them (0: all the rest).
  SampleWindow(uint64_t skip_samples, double turn_seconds)
      : first_(skip_samples), skip_(skip_samples), turn_seconds_(turn_seconds) {}

  // Told the sample rate before the first Clip: sets the turn's length in
  // samples (at least one).
  void Start(int sample_rate);

  // The part of the next `samples` of the synthesis that falls inside the
  // window; empty when none does. Points into `samples`.
  std::span<const float> Clip(std::span<const float> samples);

  // True once the turn has given all it may: the synthesis can stop, and the
  // piece goes on at the next turn.
  bool full() const { return limited_ && passed_ >= limit_; }

  // True when the sample at `sample` (counted from the piece's first sample)
  // is one this turn gives, whether or not the engine gets that far: a word
  // whose first sample it is belongs to this turn, so turns joined give each
  // word once. Valid after Start.
  bool Gives(uint64_t sample) const { return sample >= first_ && (!limited_ || sample - first_ < limit_); }

 private:
  const uint64_t first_;
  uint64_t skip_;
  const double turn_seconds_;
  bool limited_ = false;
  uint64_t limit_ = 0;
  uint64_t passed_ = 0;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_SYNTHESIS_SAMPLE_WINDOW_H_
