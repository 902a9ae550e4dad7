#include "llm/tts_server/core/call_log.h"

#include <cstdio>

#include "llm/base/format.h"

namespace tts_server {
namespace {

// Longer voice names are logged cut short: a client chooses what it sends.
constexpr size_t kLoggedVoiceBytes = 64;

}  // namespace

std::string_view DoorName(Door door) { return door == Door::kHttp ? "http" : "grpc"; }

std::string FormatCallLine(const CallRecord& record) {
  char first_audio[32] = "-";
  if (record.first_audio_seconds) {
    std::snprintf(first_audio, sizeof first_audio, "%.1f", *record.first_audio_seconds * 1000);
  }
  char figures[160];
  std::snprintf(figures, sizeof figures, "text_bytes=%zu audio_seconds=%.3f first_audio_ms=%s total_ms=%.1f",
                record.text_bytes, record.audio_seconds, first_audio, record.total_seconds * 1000);
  std::string voice = record.voice;
  if (voice.size() > kLoggedVoiceBytes) voice = voice.substr(0, kLoggedVoiceBytes) + "...";
  std::string line = record.method + " voice=" + tts::Quote(voice) + " " + figures;
  if (record.door == Door::kHttp) {
    line += " interface=http http_status=" + std::to_string(record.http_status) +
            " format=" + (record.format.empty() ? "-" : record.format);
  }
  if (record.status != tts::StatusCode::kOk) line += " error=" + tts::Quote(record.error);
  return line + " status=" + tts::StatusCodeName(record.status);
}

}  // namespace tts_server
