#ifndef LLM_TTS_CLIENT_SYNTHESIS_REQUEST_H_
#define LLM_TTS_CLIENT_SYNTHESIS_REQUEST_H_

#include "llm/tts_client/options.h"
#include "llm/tts_grpc/tts_protocol.h"

namespace tts {

// A fresh request of either request type with all three fields present, also
// when a value is empty or zero; the rate is rounded to the nearest float.
template <typename Request>
Request NewSynthesisRequest(const ClientOptions& options) {
  Request request;
  request.set_input_text(options.text);
  request.set_voice_model(options.voice);
  request.set_speaking_rate(static_cast<float>(options.rate));
  return request;
}

}  // namespace tts

#endif  // LLM_TTS_CLIENT_SYNTHESIS_REQUEST_H_
