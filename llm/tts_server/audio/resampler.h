#ifndef LLM_TTS_SERVER_AUDIO_RESAMPLER_H_
#define LLM_TTS_SERVER_AUDIO_RESAMPLER_H_

#include <span>
#include <vector>

#include "llm/base/error.h"

typedef struct soxr* soxr_t;

namespace tts_server {

// Streaming sample-rate conversion of float mono samples with libsoxr (its
// high quality setting); a pass-through when the rates are equal. The same
// input gives the same output, however it is split. One thread at a time.
class Resampler {
 public:
  Resampler() = default;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler();

  // Sets the rates (8000 to 192000 Hz), once, before Process. Fails when
  // libsoxr refuses them.
  tts::Error Init(int input_rate, int output_rate);

  // Converts `in`; with `flush` (and `in` empty) drains the filter's tail
  // at the end of the stream. The result is valid until the next call.
  tts::Result<std::span<const float>> Process(std::span<const float> in, bool flush);

 private:
  soxr_t soxr_ = nullptr;
  double ratio_ = 1;
  std::vector<float> out_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_AUDIO_RESAMPLER_H_
