#ifndef LLM_TTS_SERVER_CORE_REQUEST_CHECK_H_
#define LLM_TTS_SERVER_CORE_REQUEST_CHECK_H_

#include <cstddef>
#include <optional>
#include <string>

#include "llm/base/error.h"
#include "llm/tts_server/synthesis/voice_catalog.h"

namespace tts_server {

// Speaking rates the service accepts: a factor of the voice's normal speed.
inline constexpr double kMinSpeakingRate = 0.25;
inline constexpr double kMaxSpeakingRate = 4.0;

// Checks what a client asked for. The text must be non-empty, valid UTF-8
// without a NUL character, and at most `max_text_bytes` bytes; the voice a valid voice name (empty:
// the default voice); the rate, when present, finite and within
// [kMinSpeakingRate, kMaxSpeakingRate] (absent counts as 1). Returns the
// rate to speak at, or an InvalidArgument status error that says what is
// wrong without echoing the text. Pure and thread-safe.
tts::Result<double> CheckRequest(const std::string& text, const std::string& voice, std::optional<float> rate,
                                 size_t max_text_bytes);

// The voice and rate checks of CheckRequest alone, for a call whose text
// comes later.
tts::Result<double> CheckVoiceAndRate(const std::string& voice, std::optional<float> rate);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_CORE_REQUEST_CHECK_H_
