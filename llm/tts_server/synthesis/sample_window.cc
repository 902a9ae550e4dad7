/*
 * Start turns the turn's length into a sample limit; each Clip then spends the skip first and the
 * limit after it.
 */
#include "llm/tts_server/synthesis/sample_window.h"

#include <algorithm>
#include <cmath>

namespace tts_server {

void SampleWindow::Start(int sample_rate) {
  limited_ = turn_seconds_ > 0;
  if (limited_) limit_ = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(turn_seconds_ * sample_rate)));
}

std::span<const float> SampleWindow::Clip(std::span<const float> samples) {
  const uint64_t skipped = std::min<uint64_t>(skip_, samples.size());
  skip_ -= skipped;
  samples = samples.subspan(skipped);
  // With limit_ 30 and passed_ 28, a piece of 7 gives 2.
  if (limited_) samples = samples.first(std::min<uint64_t>(samples.size(), limit_ - std::min(limit_, passed_)));
  passed_ += samples.size();
  return samples;
}

}  // namespace tts_server
