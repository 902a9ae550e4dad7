#ifndef LLM_TTS_SERVER_HTTP_SPEECH_SOURCE_H_
#define LLM_TTS_SERVER_HTTP_SPEECH_SOURCE_H_

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "llm/base/error.h"

namespace tts_server::http {

// What the HTTP door asks the speech service for; the same fields as a gRPC
// request.
struct SpeechRequest {
  std::string text;
  std::string voice;          // one of the service's voice names; empty: the default
  std::optional<float> rate;  // absent: 1
};

// How busy the service is, for the metrics.
struct SourceLoad {
  int queued = 0;   // calls waiting for a turn
  int busy = 0;     // workers synthesizing now
  int workers = 0;  // workers there are
  long long worker_restarts = 0;  // workers replaced since start
};

// The speech service as the HTTP door sees it. Implementations are
// thread-safe: the door calls them from many connections at once.
class SpeechSource {
 public:
  virtual ~SpeechSource() = default;

  using StartFn = std::function<tts::Error(int sample_rate)>;
  using SamplesFn = std::function<tts::Error(std::span<const float> samples)>;
  using CancelledFn = std::function<bool()>;

  // Checks `request` with the service's text, voice and rate limits, waits
  // for a turn within the service's queue limit, and synthesizes: calls
  // `on_start` once with the sample rate, then `on_samples` with the audio
  // as it is produced (float mono, nominally [-1, 1]). `cancelled` is polled
  // while waiting and between pieces; once it returns true the call ends.
  // Returns no error when all the text was spoken; an error a callback
  // returned, unchanged, when that callback stopped the call; otherwise a
  // status error: InvalidArgument (a bad request, nothing spoken),
  // ResourceExhausted (the queue is full), Unavailable (the service is
  // stopping), Canceled (`cancelled` said so), Internal (synthesis failed).
  // Errors before `on_start` mean no audio was produced.
  virtual tts::Error Speak(const SpeechRequest& request, const StartFn& on_start, const SamplesFn& on_samples,
                           const CancelledFn& cancelled) = 0;

  // The sample rate `voice` speaks at, or the error of an invalid voice name.
  virtual tts::Result<int> SampleRate(const std::string& voice) = 0;

  // The service's load now.
  virtual SourceLoad Load() const = 0;
};

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_SPEECH_SOURCE_H_
