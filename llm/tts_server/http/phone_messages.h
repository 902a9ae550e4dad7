#ifndef LLM_TTS_SERVER_HTTP_PHONE_MESSAGES_H_
#define LLM_TTS_SERVER_HTTP_PHONE_MESSAGES_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "llm/tts_server/http/live_messages.h"
#include "llm/tts_server/http/speech_api.h"

namespace tts_server::http {

// The phone socket's audio: mu-law at 8 kHz in frames of 20 ms, 160 bytes,
// which is what phone platforms carry.
inline constexpr AudioFormat kPhoneFormat = AudioFormat::kMulaw;
inline constexpr int kPhoneSampleRate = 8000;
inline constexpr int kPhoneFrameMs = 20;

// A client's message on the phone socket (GET /v1/audio/speech/phone). The
// live call's messages keep their "type" key; the two events a phone
// platform sends back, which its agent relays as they are, are keyed by
// "event":
//   {"event": "mark", "mark": {"name": "w3"}}  the platform played up to a mark
//   {"event": "clear"}                          the caller spoke: stop at once
struct PhoneMessage {
  enum class Kind { kLive, kMark, kClear, kIgnored };
  Kind kind = Kind::kLive;
  // kLive: the live call's message; a start's format, rate and frames are
  // the phone socket's own (kPhoneFormat, kPhoneSampleRate, kPhoneFrameMs).
  LiveMessage live;
  std::string stream_sid;  // kLive start: its "streamSid"
  std::string mark;        // kMark: the mark's name
};

// Parses one JSON text message. A message with an "event" is a platform
// event: "mark" (with "mark": {"name": <string>}) or "clear"; any other
// event (the platform's own media, its start, its stop...) is kIgnored, so
// that an agent may relay the platform's messages unsorted. Any other
// message is the live call's (ParseLiveObject), and a start must carry
// "streamSid", a non-empty string (else 400, param "streamSid");
// "response_format", "sample_rate" and "frame_ms" may be given only as what
// the socket sends (mulaw, 8000, 20: else 400 naming the field). Sets
// `stream_sid` to a start's streamSid whenever it is a string, even when
// the start is refused, so that the refusal can carry it. Pure.
std::variant<PhoneMessage, ApiError> ParsePhoneMessage(std::string_view message, std::string& stream_sid);

// The name of the mark after word `index` of a call ("w<index>"), and the
// index a name stands for: nullopt for a name not of that shape. Pure.
std::string PhoneMarkName(size_t index);
std::optional<size_t> PhoneMarkIndex(std::string_view name);

// The server's messages, each carrying the start's streamSid:
//   {"event": "media", "streamSid", "media": {"payload": <base64 of the frame>}}
//   {"event": "mark", "streamSid", "mark": {"name": PhoneMarkName(index)}}
//   {"type": "end", "streamSid", "spoken_text_end", "sent_text_end", "audio_seconds"}
//   {"type": "error", "streamSid", "status", "error": {...}} (as LiveErrorMessage)
// An empty stream_sid (a refusal before any start gave one) is left out.
// The end and the error keep the live call's "type" key: they are for the
// agent, not for the platform. Bytes that are not UTF-8 are replaced. Pure.
std::string PhoneMediaMessage(std::string_view stream_sid, std::string_view frame);
std::string PhoneMarkMessage(std::string_view stream_sid, size_t index);
// The same for a mark of SSML, under its own name.
std::string PhoneMarkMessage(std::string_view stream_sid, std::string_view name);
std::string PhoneEndMessage(std::string_view stream_sid, size_t spoken_text_end, size_t sent_text_end,
                            double audio_seconds);
std::string PhoneErrorMessage(std::string_view stream_sid, const ApiError& error);

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_PHONE_MESSAGES_H_
