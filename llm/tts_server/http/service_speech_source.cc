/*
 * Runs one speech call against the service and hands its audio on as float samples. The service
 * delivers audio as byte strings; each piece is first checked against the caller's cancellation,
 * then decoded and passed to the caller's sink, whose error goes back to the service. The voice
 * lookup and the load figures are plain reads that start no synthesis.
 */
#include "llm/tts_server/http/service_speech_source.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tts_server::http {
namespace {

tts::Error CanceledError() { return tts::Error::Status(tts::StatusCode::kCanceled, "the client went away"); }

// The service's little-endian 32-bit float bytes as samples, into `out`.
void FloatsFromLittleEndian(const std::string& bytes, std::vector<float>& out) {
  // Rounds down, so bytes after the last whole float are dropped: 10 bytes give 2 samples.
  out.resize(bytes.size() / sizeof(float));
  if constexpr (std::endian::native == std::endian::little) {
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  } else {
    for (size_t i = 0; i < out.size(); ++i) {
      uint32_t bits = 0;
      // The first byte is the lowest: 00 00 80 3E gives 0x3E800000, which is 0.25. The cast to
      // unsigned char keeps bytes from 0x80 up from turning negative.
      for (int b = 0; b < 4; ++b) bits |= uint32_t{static_cast<unsigned char>(bytes[i * 4 + b])} << (8 * b);
      out[i] = std::bit_cast<float>(bits);
    }
  }
}

}  // namespace

tts::Error ServiceSpeechSource::Speak(const SpeechRequest& request, const StartFn& on_start,
                                      const SamplesFn& on_samples, const CancelledFn& cancelled) {
  // One buffer for the whole call: the samples a sink is given are overwritten by the next piece.
  std::vector<float> samples;
  return service_.Speak(
      request.text, request.voice, request.rate, on_start,
      [&](std::string&& bytes) {
        if (cancelled()) return CanceledError();
        FloatsFromLittleEndian(bytes, samples);
        return on_samples(samples);
      },
      [&] { return cancelled() ? CanceledError() : tts::Error(); });
}

tts::Result<int> ServiceSpeechSource::SampleRate(const std::string& voice) { return voices_.SampleRate(voice); }

SourceLoad ServiceSpeechSource::Load() const {
  const SynthesisPool& pool = service_.pool();
  return SourceLoad{.queued = pool.calls_waiting(),
                    .busy = pool.workers_busy(),
                    .workers = pool.workers(),
                    .worker_restarts = pool.worker_restarts()};
}

}  // namespace tts_server::http
