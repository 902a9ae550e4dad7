#ifndef LLM_TTS_SERVER_HTTP_LIVE_MESSAGES_H_
#define LLM_TTS_SERVER_HTTP_LIVE_MESSAGES_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "llm/base/error.h"
#include "llm/tts_server/audio/audio_encoder.h"
#include "llm/tts_server/audio/audio_frames.h"
#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/http/speech_api.h"

namespace tts_server::http {

// A client's message on the live speech WebSocket (GET /v1/audio/speech/live).
struct LiveMessage {
  enum class Type { kStart, kText, kFlush, kEnd, kCancel };
  Type type = Type::kStart;
  // kStart: the voice (an alias already mapped), the rate and the format,
  // read as the speech endpoint reads them; its text is unused.
  SpeechCall start;
  // kStart: each audio message is one frame of this many milliseconds
  // (LiveFrameShape accepted it for the start's format and rate); 0: audio
  // messages as it comes.
  int frame_ms = 0;
  std::string text;  // kText
};

// Parses one JSON text message:
//   {"type": "start", "voice", "speed", "response_format", "model",
//    "normalization", "sample_rate", "frame_ms"}
//   {"type": "text", "text": "..."}   {"type": "flush"}   {"type": "end"}
//   {"type": "cancel"}
// Fields it does not know are ignored. Returns the message, or a 400 error:
// code "invalid_message" for a message that is not a JSON object with a
// known "type", param naming the field for a field of the wrong kind. Pure.
// A "frame_ms" that is not an integer, or that LiveFrameShape refuses, is a
// 400 with param "frame_ms".
std::variant<LiveMessage, ApiError> ParseLiveMessage(std::string_view message);

// The same for a message already parsed as JSON (any value).
std::variant<LiveMessage, ApiError> ParseLiveObject(const nlohmann::json& doc);

// The 400 of a message the socket cannot take: code "invalid_message" for
// the message as a whole, or `param` naming the field at fault. Pure.
ApiError InvalidLiveMessage(std::string message, std::string param = "");

// `doc` as one line of JSON, bytes that are not UTF-8 replaced. Pure.
std::string DumpLiveMessage(const nlohmann::json& doc);

// The frames of `frame_ms` milliseconds of `format` at `sample_rate` (0:
// the format's default): only the headerless formats (pcm, mulaw, alaw)
// can be framed; silence is a zero sample, 0xFF in mu-law, 0xD5 in A-law.
// Fails with InvalidArgument for another format and with MakeFrameShape's
// errors. Pure.
tts::Result<FrameShape> LiveFrameShape(AudioFormat format, int sample_rate, int frame_ms);

// The core's event for a message (the start's voice, rate; the text).
LiveEvent ToLiveEvent(LiveMessage&& message);

// The server's JSON text messages:
//   {"type": "word", "word", "text_start", "text_end", "audio_start", "audio_end"}
//   {"type": "mark", "name", "audio_start"}  (an SSML <mark> reached)
//   {"type": "end", "spoken_text_end", "audio_seconds"}
//   {"type": "error", "status": <the HTTP status it stands for>,
//    "error": {"message", "type", "param", "code"}}
// Bytes that are not UTF-8 are replaced, so the result is always valid
// JSON in UTF-8. Pure.
std::string LiveWordMessage(const WordTiming& word);
std::string LiveMarkMessage(const std::string& name, double audio_start);
std::string LiveEndMessage(size_t spoken_text_end, double audio_seconds);
std::string LiveErrorMessage(const ApiError& error);

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_LIVE_MESSAGES_H_
