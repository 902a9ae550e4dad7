/*
 * Converts a stream's sample rate through one soxr instance that keeps the filter's state between
 * calls. Init creates it only when the rates differ, and Process gathers each call's output in a
 * reused buffer.
 */
#include "llm/tts_server/audio/resampler.h"

#include <soxr.h>

#include <string>

namespace tts_server {

Resampler::~Resampler() {
  if (soxr_ != nullptr) soxr_delete(soxr_);
}

tts::Error Resampler::Init(int input_rate, int output_rate) {
  ratio_ = static_cast<double>(output_rate) / input_rate;
  if (input_rate == output_rate) return tts::Error();
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_ = soxr_create(input_rate, output_rate, 1, &err, &io, &quality, nullptr);
  if (err != nullptr) return tts::Error::New(std::string("soxr: ") + err);
  return tts::Error();
}

tts::Result<std::span<const float>> Resampler::Process(std::span<const float> in, bool flush) {
  // With equal rates the result views the caller's own samples, not out_.
  if (soxr_ == nullptr) return in;
  out_.clear();
  size_t consumed = 0;
  for (;;) {
    // The extra 256 keeps room above zero when no input is left, as in a flush; 480 samples at
    // ratio 2 get 1216.
    const size_t room = static_cast<size_t>((in.size() - consumed) * ratio_) + 256;
    const size_t start = out_.size();
    out_.resize(start + room);
    size_t in_done = 0, out_done = 0;
    soxr_error_t err = flush ? soxr_process(soxr_, nullptr, 0, nullptr, out_.data() + start, room, &out_done)
                             : soxr_process(soxr_, in.data() + consumed, in.size() - consumed, &in_done,
                                            out_.data() + start, room, &out_done);
    if (err != nullptr) return tts::Error::New(std::string("soxr: ") + err);
    out_.resize(start + out_done);
    consumed += in_done;
    // Flushing passes no input, so it ends once soxr yields nothing more.
    if (flush ? out_done == 0 : consumed == in.size()) break;
  }
  return std::span<const float>(out_);
}

}  // namespace tts_server
