/*
 * Decides whether a request can be spoken and at what rate, stopping at the first check that
 * fails. CheckRequest tests the text and then leaves the rest to CheckVoiceAndRate, so a call
 * whose text comes later gets the same voice and rate rules.
 */
#include "llm/tts_server/core/request_check.h"

#include <cmath>

#include <utf8proc.h>

#include "llm/base/format.h"

namespace tts_server {
namespace {

tts::Error Invalid(std::string message) {
  return tts::Error::Status(tts::StatusCode::kInvalidArgument, std::move(message));
}

// The offset of the first byte that is not part of valid UTF-8, or npos.
size_t FirstInvalidUtf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t offset = 0;
  while (offset < text.size()) {
    utf8proc_int32_t code_point;
    const utf8proc_ssize_t n =
        utf8proc_iterate(bytes + offset, static_cast<utf8proc_ssize_t>(text.size() - offset), &code_point);
    // utf8proc_iterate returns a negative value for an invalid or cut-off sequence. Stopping at
    // zero as well means that each pass of the loop moves forward.
    if (n <= 0) return offset;
    offset += static_cast<size_t>(n);
  }
  return std::string::npos;
}

}  // namespace

tts::Result<double> CheckRequest(const std::string& text, const std::string& voice, std::optional<float> rate,
                                 size_t max_text_bytes) {
  if (text.empty()) return Invalid("the text is empty: there is nothing to speak");
  // Tested before the scans below, so their work is bounded by max_text_bytes.
  if (text.size() > max_text_bytes) {
    return Invalid("the text is " + std::to_string(text.size()) + " bytes long, over this service's limit of " +
                   std::to_string(max_text_bytes) + " bytes");
  }
  if (const size_t bad = FirstInvalidUtf8(text); bad != std::string::npos) {
    return Invalid("the text is not valid UTF-8 (at byte " + std::to_string(bad) + ")");
  }
  // The engines take C strings: a NUL would silently end the text there.
  if (const size_t nul = text.find('\0'); nul != std::string::npos) {
    return Invalid("the text holds a NUL character (at byte " + std::to_string(nul) + ")");
  }
  return CheckVoiceAndRate(voice, rate);
}

tts::Result<double> CheckVoiceAndRate(const std::string& voice, std::optional<float> rate) {
  double checked_rate = 1.0;
  if (rate) {
    // NaN compares false with both bounds, so only isfinite catches it. The bounds themselves are
    // accepted.
    if (!std::isfinite(*rate) || *rate < kMinSpeakingRate || *rate > kMaxSpeakingRate) {
      return Invalid("invalid speaking rate " + tts::FormatShortest(*rate) + ": it must be between " +
                     tts::FormatShortest(kMinSpeakingRate) + " and " + tts::FormatShortest(kMaxSpeakingRate));
    }
    checked_rate = *rate;
  }
  // The resolved voice is dropped; only its error matters here, and it is turned into
  // InvalidArgument whatever code it had.
  if (tts::Result<EngineVoice> resolved = ResolveVoice(voice); !resolved.ok()) {
    return Invalid(resolved.error().text());
  }
  return checked_rate;
}

}  // namespace tts_server
