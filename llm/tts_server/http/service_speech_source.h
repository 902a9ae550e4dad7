#ifndef LLM_TTS_SERVER_HTTP_SERVICE_SPEECH_SOURCE_H_
#define LLM_TTS_SERVER_HTTP_SERVICE_SPEECH_SOURCE_H_

#include "llm/tts_server/http/speech_source.h"
#include "llm/tts_server/grpc/speech_service.h"
#include "llm/tts_server/synthesis/synthesizer.h"

namespace tts_server::http {

// The SpeechSource over the gRPC door's own SpeechService: each HTTP call
// goes through SpeechService::Speak, so it is checked like a gRPC call,
// takes a place at the same AdmissionGate (one -max_queue for both doors),
// takes turns at the same synthesis workers, and is refused once the service
// stops. `voices` answers SampleRate only (a voice's rate, whether its
// engine has it) and never synthesizes. Load() reads the service's pool.
// Borrows `service` and `voices`, which must outlive it. Thread-safe.
class ServiceSpeechSource final : public SpeechSource {
 public:
  ServiceSpeechSource(SpeechService& service, Synthesizer& voices) : service_(service), voices_(voices) {}

  tts::Error Speak(const SpeechRequest& request, const StartFn& on_start, const SamplesFn& on_samples,
                   const CancelledFn& cancelled) override;
  tts::Result<int> SampleRate(const std::string& voice) override;
  SourceLoad Load() const override;

 private:
  SpeechService& service_;
  Synthesizer& voices_;
};

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_SERVICE_SPEECH_SOURCE_H_
