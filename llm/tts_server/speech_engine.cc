/*
 * Turns an engine's 16-bit samples into floats for the caller's callback and remembers why
 * delivery ended. Once the callback stops or throws, each later delivery is refused, and Outcome
 * reports the reason after the engine returns.
 */
#include "llm/tts_server/speech_engine.h"

#include <cmath>

#include "llm/base/format.h"

namespace tts_server {

const tts::Error& Cancelled() {
  static const tts::Error kCancelled = tts::Error::New("synthesis cancelled");
  return kCancelled;
}

bool Pcm16Relay::Deliver(const short* samples, size_t count) noexcept {
  if (stopped_ || error_) return false;
  try {
    buffer_.resize(count);
    // Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5; 32767 stays just below 1.0.
    for (size_t i = 0; i < count; ++i) buffer_[i] = samples[i] / 32768.0f;
    stopped_ = on_samples_(buffer_) == SinkAction::kStop;
  } catch (...) {
    error_ = tts::Error::New(std::string(engine_name_) + ": the sample callback threw an exception");
  }
  return !stopped_ && !error_;
}

tts::Error Pcm16Relay::Outcome() const {
  if (error_) return error_;
  if (stopped_) return Cancelled();
  return tts::Error();
}

tts::Error CheckRate(double rate) {
  if (std::isfinite(rate) && rate > 0) return {};
  return tts::Error::New("invalid speaking rate " + tts::FormatShortest(rate) +
                         ": it must be a positive number");
}

}  // namespace tts_server
