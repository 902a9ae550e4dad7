/*
 * Carries an engine's output to the caller's callbacks and converts samples to and from bytes.
 * Once a callback has asked to stop or thrown, or a failure is recorded, Deliver and Mark return
 * false without calling out again, and Outcome turns that kept state into the synthesis's result.
 */
#include "llm/tts_server/synthesis/speech_engine.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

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
    // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1.
    for (size_t i = 0; i < count; ++i) buffer_[i] = samples[i] / 32768.0f;
    // Counted before the callback runs, so a piece counts even when the callback stops or throws
    // on it.
    delivered_ += count;
    stopped_ = on_samples_(buffer_) == SinkAction::kStop;
  } catch (...) {
    error_ = tts::Error::New(std::string(engine_name_) + ": the sample callback threw an exception");
  }
  return !stopped_ && !error_;
}

bool Pcm16Relay::Mark(const WordMark& word) noexcept {
  if (stopped_ || error_) return false;
  if (on_word_ == nullptr) return true;
  try {
    (*on_word_)(word);
  } catch (...) {
    error_ = tts::Error::New(std::string(engine_name_) + ": the word callback threw an exception");
  }
  return !error_;
}

tts::Error Pcm16Relay::Outcome() const {
  // A failure outranks a stop: if both are set, the caller gets the error, not Cancelled().
  if (error_) return error_;
  if (stopped_) return Cancelled();
  return tts::Error();
}

std::string LittleEndianFloatBytes(std::span<const float> samples) {
  std::string bytes(samples.size() * sizeof(float), '\0');
  if constexpr (std::endian::native == std::endian::little) {
    // An empty span may carry a null pointer, which memcpy must not get.
    if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  } else {
    for (size_t i = 0; i < samples.size(); ++i) {
      const uint32_t bits = std::bit_cast<uint32_t>(samples[i]);
      // Lowest byte first: 1.0f has bits 0x3F800000 and gives 00 00 80 3F.
      for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>(bits >> (8 * b));
    }
  }
  return bytes;
}

std::vector<float> FloatsFromLittleEndianBytes(std::string_view bytes) {
  std::vector<float> samples(bytes.size() / sizeof(float));
  if constexpr (std::endian::native == std::endian::little) {
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  } else {
    for (size_t i = 0; i < samples.size(); ++i) {
      uint32_t bits = 0;
      // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over the
      // higher ones.
      for (int b = 0; b < 4; ++b) bits |= uint32_t{static_cast<unsigned char>(bytes[i * 4 + b])} << (8 * b);
      samples[i] = std::bit_cast<float>(bits);
    }
  }
  return samples;
}

tts::Error CheckRate(double rate) {
  if (std::isfinite(rate) && rate > 0) return {};
  return tts::Error::New("invalid speaking rate " + tts::FormatShortest(rate) + ": it must be a positive number");
}

}  // namespace tts_server
