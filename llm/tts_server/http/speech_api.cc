/*
 * Turns JSON request bodies into speech and normalize calls, and results back into JSON answers
 * and server-sent events. The body parsers stop at the first bad field and return it as an
 * ApiError with status 400; ErrorForStatus makes the same type from a tts::Error, and ErrorBody
 * writes either. Parsing order matters: the audio format is read before the sample rate and the
 * stream format before the timestamps, because the later check needs the earlier value. The voice
 * list is found by resolving candidate names to engine voices, then adding the aliases. The code
 * keeps no mutable state of its own.
 */
#include "llm/tts_server/http/speech_api.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "llm/tts_server/synthesis/voice_catalog.h"

namespace tts_server::http {
namespace {

using nlohmann::json;

// `letter` is the first letter of a voice name ('a' in "af_julia"); the other two are only shown
// in the voice list.
struct Language {
  char letter;
  const char* tag;
  const char* name;
};
constexpr std::array<Language, 9> kLanguages = {{
    {'a', "en-US", "American English"},
    {'b', "en-GB", "British English"},
    {'e', "es", "Spanish"},
    {'f', "fr", "French"},
    {'h', "hi", "Hindi"},
    {'i', "it", "Italian"},
    {'j', "ja", "Japanese"},
    {'p', "pt-BR", "Brazilian Portuguese"},
    {'z', "zh", "Mandarin Chinese"},
}};

// Voices the README and the aliases name come first, so that they are listed.
constexpr std::array<std::string_view, 5> kFirstNames = {"bm_george", "af_julia", "ef_lucia", "am_george",
                                                         "am_michael"};
// ListVoices tries these in order after kFirstNames, and the first name to reach an engine voice
// is the one listed for it. Reordering them can therefore change the names clients see.
constexpr std::array<std::string_view, 31> kFemaleNames = {
    "julia", "lucia", "anna",   "clara", "emma",  "laura", "maria", "nora",  "olivia", "rosa", "sofia",
    "alice", "bella", "carmen", "diana", "elena", "fiona", "grace", "helen", "irene",  "jane", "kate",
    "lily",  "mia",   "nina",   "paula", "rita",  "sara",  "tina",  "vera",  "zoe"};
constexpr std::array<std::string_view, 30> kMaleNames = {
    "george",  "lucas",  "adam",  "daniel", "david", "felix", "hugo",   "ivan",   "jack",   "leo",
    "marco",   "mario",  "noah",  "oscar",  "paul",  "peter", "rafael", "samuel", "thomas", "victor",
    "william", "carlos", "diego", "hector", "james", "kevin", "louis",  "martin", "nathan", "omar"};

// `param` names the offending field, or is empty when the body as a whole is at fault.
ApiError BadRequest(std::string message, std::string param) {
  return ApiError{.status = 400, .message = std::move(message), .param = std::move(param), .code = ""};
}

json NullIfEmpty(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// The body as a JSON object with its "input" string, or the 400 error.
std::variant<json, ApiError> ParseInputObject(std::string_view body, std::string& input_out) {
  // With exceptions off, malformed JSON comes back as a discarded value, which must be tested
  // before anything else is asked of the document.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return BadRequest("the request body is not valid JSON", "");
  if (!doc.is_object()) return BadRequest("the request body must be a JSON object", "");
  const auto input = doc.find("input");
  if (input == doc.end() || !input->is_string()) {
    return BadRequest("\"input\" is required and must be a string: the text to speak", "input");
  }
  // Only presence and type were checked, so an empty string passes. `input_out` is untouched on
  // the error paths.
  input_out = input->get<std::string>();
  return doc;
}

// "normalization": "auto" (also when absent or null) or "off".
std::variant<Normalization, ApiError> ParseNormalization(const json& doc) {
  const auto mode = doc.find("normalization");
  if (mode == doc.end() || mode->is_null()) return Normalization::kAuto;
  // The type test has to come first: get<std::string> throws on a value that is not a string.
  if (!mode->is_string() || (mode->get<std::string>() != "auto" && mode->get<std::string>() != "off")) {
    return BadRequest("\"normalization\" must be \"auto\" or \"off\"", "normalization");
  }
  return mode->get<std::string>() == "auto" ? Normalization::kAuto : Normalization::kOff;
}

// Bytes of a multi-byte UTF-8 character are all 0x80 or above and match none of these, so
// splitting here cannot cut a character in two.
bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

json ErrorObject(const ApiError& error) {
  // 429 gets its own type; of the rest, 500 and above (such as 503 and 504) count as the server's,
  // and everything lower as the request's.
  const char* type = error.status == 429   ? "rate_limit_error"
                     : error.status >= 500 ? "server_error"
                                           : "invalid_request_error";
  return {{"message", error.message},
          {"type", type},
          {"param", NullIfEmpty(error.param)},
          {"code", NullIfEmpty(error.code)}};
}

std::string ErrorBody(const ApiError& error) {
  const json body = {{"error", ErrorObject(error)}};
  // Invalid UTF-8 in a message becomes U+FFFD; the default handler would throw while the error is
  // being reported.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

ApiError ErrorForStatus(const tts::Error& error) {
  const tts::StatusDetail* detail = error.FindStatus();
  // A status's bare message is preferred; an error without one gives its whole text.
  const std::string message = detail != nullptr ? detail->message : error.text();
  switch (error.code()) {
    case tts::StatusCode::kInvalidArgument:
      return ApiError{400, message, "", "invalid_value"};
    case tts::StatusCode::kResourceExhausted:
      return ApiError{429, message, "", "queue_full"};
    case tts::StatusCode::kUnavailable:
      return ApiError{503, message, "", "stopping"};
    case tts::StatusCode::kDeadlineExceeded:
      return ApiError{504, message, "", "timeout"};
    default:
      return ApiError{500, message, "", ""};
  }
}

const tts::Error& ClientGone() {
  // Built once, on first use, with thread-safe initialization; callers share the one object by
  // reference.
  static const tts::Error kGone = tts::Error::Status(tts::StatusCode::kCanceled, "the client went away");
  return kGone;
}

tts::Error InternalUnlessStatus(const tts::Error& err) {
  // An error that already carries a status keeps its code, so ErrorForStatus can still tell, say,
  // a full queue (429) from a failure. Any other error becomes kInternal, which it answers with
  // 500.
  return err.FindStatus() != nullptr ? err : tts::Error::Status(tts::StatusCode::kInternal, err.text());
}

std::variant<SpeechCall, ApiError> ParseSpeechBody(std::string_view body) {
  SpeechCall call;
  std::variant<json, ApiError> parsed = ParseInputObject(body, call.request.text);
  if (auto* error = std::get_if<ApiError>(&parsed)) return *error;
  const json& doc = std::get<json>(parsed);
  // ParseSpeechFields does not look at "input"; the text was already stored by ParseInputObject.
  if (std::optional<ApiError> error = ParseSpeechFields(doc, call)) return *error;
  if (const auto stream = doc.find("stream_format"); stream != doc.end() && !stream->is_null()) {
    if (!stream->is_string() || (stream->get<std::string>() != "audio" && stream->get<std::string>() != "sse")) {
      return BadRequest("\"stream_format\" must be \"audio\" or \"sse\"", "stream_format");
    }
    call.sse = stream->get<std::string>() == "sse";
  }
  if (const auto timestamps = doc.find("timestamps"); timestamps != doc.end() && !timestamps->is_null()) {
    if (!timestamps->is_boolean()) return BadRequest("\"timestamps\" must be true or false", "timestamps");
    call.request.words = timestamps->get<bool>();
    // Reads call.sse, so "stream_format" must have been handled above. "timestamps": false is
    // accepted with either format.
    if (call.request.words && !call.sse) {
      return BadRequest("\"timestamps\" needs \"stream_format\": \"sse\": an audio body cannot carry them",
                        "timestamps");
    }
  }
  return call;
}

std::optional<ApiError> ParseSpeechFields(const json& doc, SpeechCall& call) {
  // The model's value is not used, only its type is checked. A null is refused here and for
  // "voice", whereas the optional fields further down treat null as absent.
  if (const auto model = doc.find("model"); model != doc.end() && !model->is_string()) {
    return BadRequest("\"model\" must be a string", "model");
  }
  if (const auto voice = doc.find("voice"); voice != doc.end()) {
    if (!voice->is_string()) return BadRequest("\"voice\" must be a string", "voice");
    call.voice_asked = voice->get<std::string>();
  }
  // Runs even when "voice" is absent, so the default in voice_asked is mapped as well. voice_asked
  // keeps the name as the client wrote it.
  call.request.voice = MapVoiceAlias(call.voice_asked);
  if (const auto speed = doc.find("speed"); speed != doc.end() && !speed->is_null()) {
    if (!speed->is_number()) return BadRequest("\"speed\" must be a number from 0.25 to 4", "speed");
    call.request.rate = speed->get<float>();
  }
  std::variant<Normalization, ApiError> mode = ParseNormalization(doc);
  if (auto* error = std::get_if<ApiError>(&mode)) return *error;
  call.request.normalization = std::get<Normalization>(mode);
  if (const auto format = doc.find("response_format"); format != doc.end() && !format->is_null()) {
    // A value that is not a string ends in the same error as an unknown format name.
    const auto parsed = format->is_string() ? ParseAudioFormat(format->get<std::string>()) : std::nullopt;
    if (!parsed) {
      return BadRequest("\"response_format\" must be one of mp3, opus, aac, flac, wav, pcm, mulaw, alaw",
                        "response_format");
    }
    call.format = *parsed;
  }
  if (const auto rate = doc.find("sample_rate"); rate != doc.end() && !rate->is_null()) {
    // The parser stores non-negative integers as unsigned, so they are compared as uint64_t: 2^63
    // read as int64_t would turn negative. The bounds also stop 4294991296 (2^32 + 24000) from
    // being narrowed to 24000. A value written as 24000.0 is a float and is refused.
    const bool fits = rate->is_number_integer() &&
                      (rate->is_number_unsigned() ? rate->get<uint64_t>() <= std::numeric_limits<int>::max()
                                                  : rate->get<int64_t>() >= std::numeric_limits<int>::min() &&
                                                        rate->get<int64_t>() <= std::numeric_limits<int>::max());
    if (!fits) return BadRequest("\"sample_rate\" must be an integer number of Hz", "sample_rate");
    const int hz = static_cast<int>(rate->get<int64_t>());
    // Needs the format settled above, since the check depends on it. The Error tests true when the
    // rate is refused, and its reason goes into the answer.
    if (tts::Error refused = CheckSampleRate(call.format, hz)) {
      return BadRequest("\"sample_rate\": " + refused.reason(), "sample_rate");
    }
    call.sample_rate = hz;
  }
  return std::nullopt;
}

std::variant<NormalizeCall, ApiError> ParseNormalizeBody(std::string_view body) {
  NormalizeCall call;
  // Fields other than "input" and "normalization" are ignored, so the body of a speech request can
  // be sent here too.
  std::variant<json, ApiError> parsed = ParseInputObject(body, call.input);
  if (auto* error = std::get_if<ApiError>(&parsed)) return *error;
  std::variant<Normalization, ApiError> mode = ParseNormalization(std::get<json>(parsed));
  if (auto* error = std::get_if<ApiError>(&mode)) return *error;
  call.normalization = std::get<Normalization>(mode);
  return call;
}

std::string NormalizeAnswer(const SpokenText& spoken, std::string_view input) {
  const std::string& text = spoken.text();
  json words = json::array();
  size_t i = 0;
  while (i < text.size()) {
    if (IsAsciiSpace(text[i])) {
      ++i;
      continue;
    }
    // text[i] is not a space here, so the inner loop advances at least once and no empty word is
    // made. For "two  cats" (two spaces) the ranges are [0, 3) and [5, 9), in bytes of the spoken
    // text.
    const size_t begin = i;
    while (i < text.size() && !IsAsciiSpace(text[i])) ++i;
    // Maps the word's range back to the input. Both ends are then capped at the input's size, so a
    // client that slices its input by them stays within it.
    const auto [start, end] = spoken.SourceOf(begin, i);
    words.push_back({{"spoken", text.substr(begin, i - begin)},
                     {"start", std::min(start, input.size())},
                     {"end", std::min(end, input.size())}});
  }
  return json{{"text", text}, {"words", std::move(words)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string LexiconAnswer(const Lexicon* lexicon) {
  nlohmann::json entries = nlohmann::json::array();
  // Without a lexicon the answer is an empty "entries" list, not an error.
  if (lexicon != nullptr) {
    for (const Lexicon::Entry& entry : lexicon->entries()) {
      entries.push_back({{"file", entry.file},
                         {"line", entry.line},
                         {"key", entry.key},
                         {"replacement", entry.replacement},
                         {"kind", entry.kind == Lexicon::Kind::kPhonemes ? "phonemes" : "respelling"},
                         {"case_sensitive", entry.case_sensitive}});
    }
  }
  return nlohmann::json{{"entries", entries}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Base64(std::string_view bytes) {
  // Four characters for every started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator, and
  // does not count it in its result.
  std::string encoded(4 * ((bytes.size() + 2) / 3), '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  encoded.resize(static_cast<size_t>(std::max(0, length)));
  return encoded;
}

std::string SseAudioDelta(std::string_view audio) {
  // Built by hand because base64 characters need no JSON escaping. The blank line ends the event.
  return "data: {\"type\":\"speech.audio.delta\",\"audio\":\"" + Base64(audio) + "\"}\n\n";
}

json WordObject(std::string_view type, const WordTiming& word) {
  return {{"type", type},
          {"word", word.word},
          {"text_start", word.text_start},
          {"text_end", word.text_end},
          {"audio_start", word.audio_start},
          {"audio_end", word.audio_end}};
}

std::string SseWord(const WordTiming& word) {
  // The compact dump stays on one line, and a newline inside the word is escaped; a raw one would
  // break the event's data line.
  return "data: " + WordObject("speech.word", word).dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

std::string SseMark(const std::string& name, double audio_start) {
  const json event = {{"type", "speech.mark"}, {"name", name}, {"audio_start", audio_start}};
  return "data: " + event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

std::string SseAudioDone() { return "data: {\"type\":\"speech.audio.done\"}\n\n"; }

// MapVoiceAlias and ListVoices both read this table. An alias whose target is not listed under its
// own name is left out of the list, though it still maps, so each target also stands in
// kFirstNames.
const std::vector<VoiceAlias>& VoiceAliases() {
  // American English, spread over its three flite voices (rms, kal16, slt)
  // and the British male (awb).
  static const std::vector<VoiceAlias> kAliases = {
      {"alloy", "af_julia"},  {"ash", "am_george"},    {"ballad", "bm_george"}, {"coral", "af_julia"},
      {"echo", "am_michael"}, {"fable", "bm_george"},  {"onyx", "am_george"},   {"nova", "af_julia"},
      {"sage", "af_julia"},   {"shimmer", "af_julia"}, {"verse", "am_michael"},
  };
  return kAliases;
}

std::string MapVoiceAlias(const std::string& voice) {
  // Matches exactly: "nova" gives "af_julia", while "Nova" is returned as it came.
  for (const VoiceAlias& a : VoiceAliases()) {
    if (a.alias == voice) return std::string(a.voice);
  }
  return voice;
}

std::vector<ListedVoice> ListVoices() {
  std::vector<ListedVoice> voices;
  auto describe = [&](const std::string& name, const Language& language) -> std::optional<ListedVoice> {
    tts::Result<EngineVoice> engine_voice = ResolveVoice(name);
    tts::Result<int> rate = VoiceSampleRate(name);
    // A voice that does not resolve or has no known sample rate is left out of the list, not
    // reported as an error.
    if (!engine_voice.ok() || !rate.ok()) return std::nullopt;
    return ListedVoice{.name = name,
                       .alias_of = "",
                       .language = language.tag,
                       .language_name = language.name,
                       .gender = name[1] == 'f' ? "female" : "male",
                       .engine = std::string(EngineName(engine_voice->engine)),
                       .engine_voice = engine_voice->voice,
                       .sample_rate = *rate};
  };
  for (const Language& language : kLanguages) {
    for (char gender : {'f', 'm'}) {
      const std::vector<EngineVoice>& engine_voices = VoicesFor(language.letter, gender);
      std::vector<std::string> candidates;
      for (std::string_view first : kFirstNames) {
        if (first[0] == language.letter && first[1] == gender) candidates.emplace_back(first);
      }
      const std::span<const std::string_view> names = gender == 'f' ? std::span<const std::string_view>(kFemaleNames)
                                                                    : std::span<const std::string_view>(kMaleNames);
      for (std::string_view n : names) {
        // May repeat a name from kFirstNames, such as "af_julia"; the repeat resolves to a voice
        // already covered and is skipped.
        candidates.push_back(std::string{language.letter, gender, '_'} + std::string(n));
      }
      // The engine voices that already have a name. Several names may resolve to the same one, and
      // only the first is listed.
      std::set<std::string> covered;
      for (const std::string& name : candidates) {
        // Stops once every engine voice has a name, at once if there are none. If the names run
        // out first, the remaining voices go unlisted.
        if (covered.size() == engine_voices.size()) break;
        tts::Result<EngineVoice> v = ResolveVoice(name);
        // The voice counts as covered even if describe then fails, so no other name is tried for
        // it.
        if (!v.ok() || !covered.insert(v->voice).second) continue;
        if (auto listed = describe(name, language)) voices.push_back(std::move(*listed));
      }
    }
  }
  for (const VoiceAlias& alias : VoiceAliases()) {
    for (const ListedVoice& v : voices) {
      // Skips aliases appended earlier, so `alias_of` always names a voice listed in its own
      // right.
      if (v.name == alias.voice && v.alias_of.empty()) {
        // A copy is needed because `v` points into `voices`: push_back may reallocate and leave it
        // dangling. For the same reason the break must follow directly, as the loop's iterators
        // are no longer valid.
        ListedVoice listed = v;
        listed.name = std::string(alias.alias);
        listed.alias_of = v.name;
        voices.push_back(std::move(listed));
        break;
      }
    }
  }
  return voices;
}

std::string VoicesBody(const std::vector<ListedVoice>& voices) {
  json list = json::array();
  for (const ListedVoice& v : voices) {
    json entry = {{"name", v.name},
                  {"language", v.language},
                  {"language_name", v.language_name},
                  {"gender", v.gender},
                  {"engine", v.engine},
                  {"engine_voice", v.engine_voice},
                  {"sample_rate", v.sample_rate}};
    // Present only on aliases, so clients can tell them by the key.
    if (!v.alias_of.empty()) entry["alias_of"] = v.alias_of;
    list.push_back(std::move(entry));
  }
  return json{{"voices", list}, {"default", std::string(kDefaultVoiceName)}}.dump();
}

}  // namespace tts_server::http
