#ifndef LLM_TTS_SERVER_HTTP_SPEECH_API_H_
#define LLM_TTS_SERVER_HTTP_SPEECH_API_H_

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "llm/base/error.h"
#include "llm/tts_server/audio/audio_encoder.h"
#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/text/lexicon.h"
#include "llm/tts_server/text/spoken_text.h"

namespace tts_server::http {

// An error answer in the speech API's shape:
// {"error": {"message": ..., "type": ..., "param": ..., "code": ...}}.
struct ApiError {
  int status = 400;
  std::string message;
  std::string param;  // the offending field; empty: null
  std::string code;   // a short machine-readable reason; empty: null
};

// The JSON body of `error`. `type` is derived from the status:
// "invalid_request_error" for 4xx other than 429, "rate_limit_error" for
// 429, "server_error" for 5xx.
std::string ErrorBody(const ApiError& error);
// The error object alone: {"message", "type", "param", "code"}.
nlohmann::json ErrorObject(const ApiError& error);

// One word's timing as every answer carries it: {"type": `type`, "word",
// "text_start", "text_end", "audio_start", "audio_end"}.
nlohmann::json WordObject(std::string_view type, const WordTiming& word);

// The answer to a failed speech call: InvalidArgument 400, ResourceExhausted
// 429, Unavailable 503, DeadlineExceeded 504, anything else 500; the
// message is the status's own message.
ApiError ErrorForStatus(const tts::Error& error);

// Canceled "the client went away": what a door's sink returns once its
// client has gone (compare with Error::Is).
const tts::Error& ClientGone();

// `err` when it carries a status, else Internal with its text: a failure of
// the door's own (an encoder's) as the call's status.
tts::Error InternalUnlessStatus(const tts::Error& err);

// A parsed body of POST /v1/audio/speech.
struct SpeechCall {
  SpeechRequest request;  // voice already mapped to one of ours
  std::string voice_asked;
  AudioFormat format = AudioFormat::kMp3;
  // The audio's rate in Hz, one CheckSampleRate accepted for `format`;
  // 0: the format's default (EncodedSampleRate).
  int sample_rate = 0;
  // "stream_format": "sse": the audio in server-sent events (SseAudioDelta,
  // SseAudioDone) instead of the body's bytes; with "timestamps": true
  // (request.words) also the words' timings (SseWord), each before its audio.
  bool sse = false;
};

// The server-sent events of a speech answer with "stream_format": "sse":
// a piece of the encoded audio, in base64; one word's timing,
//   {"type": "speech.word", "word", "text_start", "text_end", "audio_start", "audio_end"}
// (UTF-8 byte offsets into "input", seconds from the first sample; bytes
// that are not UTF-8 replaced); and the end of the audio.
std::string SseAudioDelta(std::string_view audio);
// `bytes` in base64 (RFC 4648, padded, no line breaks). Pure.
std::string Base64(std::string_view bytes);
std::string SseWord(const WordTiming& word);
// A mark of SSML reached, {"type": "speech.mark", "name", "audio_start"}:
// the audio after it begins audio_start seconds from the first sample.
std::string SseMark(const std::string& name, double audio_start);
std::string SseAudioDone();

// Parses the JSON body: "input" (a string, required), "voice" (a string:
// one of ours or an alias, absent: the default voice), "speed" (a number,
// absent: 1; its range is the service's to check), "response_format" (absent:
// mp3), "model" (any string, ignored); other fields are ignored, except
// "stream_format", which may only be "audio" (the default) or "sse", and
// "timestamps" (a boolean; true only with "sse"). Returns the call or a 400
// error naming the field.
std::variant<SpeechCall, ApiError> ParseSpeechBody(std::string_view body);

// The fields a speech request shares with the start of a live call, read
// from the JSON object `doc` into `call` as ParseSpeechBody reads them:
// "voice", "speed", "response_format", "model", "normalization" ("auto",
// the default, or "off"), "sample_rate" (an integer, absent: 0, the
// format's default; a rate CheckSampleRate refuses for the format is a 400
// whose message gives its reason). Returns the 400 error naming the field,
// or nullopt.
std::optional<ApiError> ParseSpeechFields(const nlohmann::json& doc, SpeechCall& call);

// A parsed body of POST /v1/audio/normalize.
struct NormalizeCall {
  std::string input;
  Normalization normalization = Normalization::kAuto;
};

// Parses the JSON body of POST /v1/audio/normalize: "input" (a string,
// required) and "normalization" ("auto", the default, or "off"), checked
// as ParseSpeechBody checks them; other fields are ignored. Returns the
// call or a 400 error naming the field.
std::variant<NormalizeCall, ApiError> ParseNormalizeBody(std::string_view body);

// The answer of POST /v1/audio/normalize for `spoken`, the spoken text of
// `input`: {"text": spoken.text(), "words": [{"spoken", "start", "end"}...]},
// one entry per word of the spoken text (a maximal run of bytes other than
// ASCII white space), in order, with the byte range of `input` it was read
// from (SpokenText::SourceOf of its spoken range, clamped to `input`).
// Bytes that are not UTF-8 are replaced. Pure and thread-safe.
std::string NormalizeAnswer(const SpokenText& spoken, std::string_view input);

// The body of GET /v1/lexicon: {"entries": [{"file", "line", "key",
// "replacement", "kind": "respelling"|"phonemes", "case_sensitive"}, ...]},
// the entries in effect in `lexicon` (null: none), in file and line order.
std::string LexiconAnswer(const Lexicon* lexicon);

// An alias voice name of the speech API and the voice of ours it stands for.
struct VoiceAlias {
  std::string_view alias;
  std::string_view voice;
};
// alloy, ash, ballad, coral, echo, fable, onyx, nova, sage, shimmer, verse.
const std::vector<VoiceAlias>& VoiceAliases();

// `voice` with an alias replaced by its voice of ours; any other name as it is.
std::string MapVoiceAlias(const std::string& voice);

// A voice as GET /v1/audio/voices lists it.
struct ListedVoice {
  std::string name;
  std::string alias_of;  // empty for a voice of ours
  std::string language;  // BCP 47 tag, e.g. "en-GB"
  std::string language_name;
  std::string gender;  // "female" or "male"
  std::string engine;  // "flite" or "espeak-ng"
  std::string engine_voice;
  int sample_rate = 0;
};

// Voices of ours that cover every engine voice of every language and gender
// the catalog knows (one name per engine voice, README examples first), then
// the aliases, with the catalog's sample rates. Pure and thread-safe.
std::vector<ListedVoice> ListVoices();

// {"voices": [...], "default": "bm_george"}.
std::string VoicesBody(const std::vector<ListedVoice>& voices);

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_SPEECH_API_H_
