/*
 * Writes one log line for each finished call and gathers calls reset before their request into
 * summary lines. Both entry points lock mu_ and share the pending count, so a pending summary
 * comes out ahead of the next finished call's line.
 */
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
  // Stays a dash when no first audio time was recorded; 0.1234 s becomes 123.4.
  char first_audio[32] = "-";
  if (record.first_audio_seconds) {
    std::snprintf(first_audio, sizeof first_audio, "%.1f", *record.first_audio_seconds * 1000);
  }
  char figures[160];
  std::snprintf(figures, sizeof figures, "text_bytes=%zu audio_seconds=%.3f first_audio_ms=%s total_ms=%.1f",
                record.text_bytes, record.audio_seconds, first_audio, record.total_seconds * 1000);
  std::string voice = record.voice;
  // Cut by bytes, so at most 67 with the dots, and a multi-byte character may be split before
  // Quote sees it.
  if (voice.size() > kLoggedVoiceBytes) voice = voice.substr(0, kLoggedVoiceBytes) + "...";
  std::string line = record.method + " voice=" + tts::Quote(voice) + " " + figures;
  if (record.door == Door::kHttp) {
    line += " interface=http http_status=" + std::to_string(record.http_status) +
            " format=" + (record.format.empty() ? "-" : record.format);
  }
  if (record.status != tts::StatusCode::kOk) line += " error=" + tts::Quote(record.error);
  return line + " status=" + tts::StatusCodeName(record.status);
}

void CallLog::CallEnded(const CallRecord& record) {
  std::lock_guard<std::mutex> lock(mu_);
  PrintResets(clock_());
  log_.Print(FormatCallLine(record));
}

void CallLog::CallResetUnserved(Door door, std::string_view method) {
  (void)door;
  (void)method;
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = clock_();
  if (resets_++ == 0) resets_since_ = now;
  // The first reset prints at once, later ones here at least a second after the last summary: with
  // resets at 0.0, 0.3, 0.6 and 1.2 s, the first line counts 1 and the next, at 1.2, counts 3 over
  // 0.9 s.
  if (!last_summary_ || now - *last_summary_ >= std::chrono::seconds(1)) PrintResets(now);
}

// Needs mu_ held. Printing restarts the count and the one-second spacing, also when CallEnded is
// the caller.
void CallLog::PrintResets(std::chrono::steady_clock::time_point now) {
  if (resets_ == 0) return;
  char line[128];
  std::snprintf(line, sizeof line, "%lld call%s reset by %s clients before %s request arrived (%.1f s)", resets_,
                resets_ == 1 ? "" : "s", resets_ == 1 ? "its" : "their", resets_ == 1 ? "its" : "their",
                std::chrono::duration<double>(now - resets_since_).count());
  log_.Print(line);
  resets_ = 0;
  last_summary_ = now;
}

}  // namespace tts_server
