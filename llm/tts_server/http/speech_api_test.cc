/*
 * Feeds literal request bodies to the parsers and literal values to the answer builders, then
 * compares the outcome with tables of expected values. A parser returns either a call or an
 * ApiError, so a test asserts which alternative is held before it reads it. Answers are parsed
 * back into JSON before comparison, which keeps key order and spacing out of the expectations. The
 * voice tests check the list against the catalog itself, so they follow it when engine voices are
 * added or removed. No server or synthesis runs here.
 */
#include "llm/tts_server/http/speech_api.h"

#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/tts_server/synthesis/voice_catalog.h"

namespace tts_server::http {
namespace {

using nlohmann::json;

// The name the client sent and the voice it maps to are kept apart: "alloy" stays in voice_asked
// while request.voice becomes "af_julia". The unknown field "instructions" must not cause a
// refusal.
TEST(ParseSpeechBody, ReadsTheFieldsWithTheirDefaults) {
  auto parsed = ParseSpeechBody(R"({"model":"anything","input":"Hello","voice":"alloy","speed":1.5,
                                    "response_format":"flac","instructions":"ignored"})");
  ASSERT_TRUE(std::holds_alternative<SpeechCall>(parsed));
  const SpeechCall& call = std::get<SpeechCall>(parsed);
  EXPECT_EQ(call.request.text, "Hello");
  EXPECT_EQ(call.voice_asked, "alloy");
  EXPECT_EQ(call.request.voice, "af_julia");
  // Exact comparison is sound because 1.5 has an exact binary representation; a speed such as 1.1
  // would depend on how the parser narrows it to float.
  EXPECT_EQ(call.request.rate, 1.5f);
  EXPECT_EQ(call.format, AudioFormat::kFlac);

  // An absent voice stays an empty string and an absent speed stays nullopt: the parser leaves
  // these defaults to be filled in later and does not write "bm_george" or 1 itself.
  auto minimal = ParseSpeechBody(R"({"input":"Hi"})");
  ASSERT_TRUE(std::holds_alternative<SpeechCall>(minimal));
  EXPECT_EQ(std::get<SpeechCall>(minimal).request.voice, "");
  EXPECT_EQ(std::get<SpeechCall>(minimal).request.rate, std::nullopt);
  EXPECT_EQ(std::get<SpeechCall>(minimal).format, AudioFormat::kMp3);
  EXPECT_EQ(std::get<SpeechCall>(minimal).request.normalization, Normalization::kAuto);

  for (const auto& [mode, expected] :
       {std::pair{"auto", Normalization::kAuto}, std::pair{"off", Normalization::kOff}}) {
    auto parsed = ParseSpeechBody(std::string(R"({"input":"Hi","normalization":")") + mode + "\"}");
    ASSERT_TRUE(std::holds_alternative<SpeechCall>(parsed)) << mode;
    EXPECT_EQ(std::get<SpeechCall>(parsed).request.normalization, expected) << mode;
  }
}

TEST(ParseSpeechBody, RefusesMalformedBodiesNamingTheField) {
  // The expected param is empty when the body as a whole is unusable, either not JSON or not an
  // object, since no field can be blamed. The "yes" case asks for "sse" so that the wrong type is
  // the sole reason for refusal; the next one has a proper boolean but lacks "sse".
  const std::pair<const char*, const char*> cases[] = {
      {"not json", ""},
      {"[1,2]", ""},
      {R"({"voice":"alloy"})", "input"},
      {R"({"input":5})", "input"},
      {R"({"input":"x","voice":7})", "voice"},
      {R"({"input":"x","speed":"fast"})", "speed"},
      {R"({"input":"x","response_format":"ogg"})", "response_format"},
      {R"({"input":"x","model":1})", "model"},
      {R"({"input":"x","stream_format":"text"})", "stream_format"},
      {R"({"input":"x","stream_format":"sse","timestamps":"yes"})", "timestamps"},
      {R"({"input":"x","timestamps":true})", "timestamps"},
      {R"({"input":"x","normalization":"on"})", "normalization"},
      {R"({"input":"x","normalization":true})", "normalization"},
  };
  for (const auto& [body, param] : cases) {
    auto parsed = ParseSpeechBody(body);
    ASSERT_TRUE(std::holds_alternative<ApiError>(parsed)) << body;
    EXPECT_EQ(std::get<ApiError>(parsed).status, 400) << body;
    EXPECT_EQ(std::get<ApiError>(parsed).param, param) << body;
  }
}

// "sample_rate" is checked against the format: pcm and wav take a choice of
// rates, G.711 only its own, the compressed formats their default; 0 or
// absent is the format's default.
TEST(ParseSpeechBody, ReadsTheSampleRateThatTheFormatTakes) {
  // The rate is kept as raw JSON text so that strings, booleans, fractions and null can be tried
  // too. Null counts as absent and gives 0. 4294975296 is 2^32 + 8000: cut to 32 bits it would
  // become 8000, a rate pcm takes, so the range has to be checked before narrowing.
  const struct {
    const char* format;
    const char* rate;  // the JSON value; null: absent
    int parsed;        // -1: refused
  } cases[] = {
      {"pcm", nullptr, 0},     {"pcm", "8000", 8000},    {"pcm", "48000", 48000},   {"pcm", "0", 0},
      {"wav", "16000", 16000}, {"wav", "22050", 22050},  {"mulaw", "8000", 8000},   {"alaw", "8000", 8000},
      {"mp3", "24000", 24000}, {"opus", "48000", 48000}, {"pcm", "null", 0},        {"pcm", "11025", -1},
      {"wav", "96000", -1},    {"mulaw", "16000", -1},   {"alaw", "24000", -1},     {"mp3", "8000", -1},
      {"flac", "48000", -1},   {"opus", "24000", -1},    {"pcm", "-8000", -1},      {"pcm", "8000.5", -1},
      {"pcm", "\"8000\"", -1}, {"pcm", "true", -1},      {"pcm", "4294975296", -1},
  };
  for (const auto& c : cases) {
    std::string body = std::string(R"({"input":"x","response_format":")") + c.format + "\"";
    if (c.rate != nullptr) body += std::string(R"(,"sample_rate":)") + c.rate;
    body += "}";
    SCOPED_TRACE(body);
    auto parsed = ParseSpeechBody(body);
    if (c.parsed >= 0) {
      // The streamed message is evaluated just when the assertion fails, and then the variant
      // holds an ApiError, so this std::get does not throw on the passing path.
      ASSERT_TRUE(std::holds_alternative<SpeechCall>(parsed)) << std::get<ApiError>(parsed).message;
      EXPECT_EQ(std::get<SpeechCall>(parsed).sample_rate, c.parsed);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ApiError>(parsed));
    const ApiError& error = std::get<ApiError>(parsed);
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(error.param, "sample_rate");
    EXPECT_TRUE(error.message.starts_with("\"sample_rate\"")) << error.message;
  }
  // A refused rate's message is the encoder's reason, naming rate and format.
  auto refused = ParseSpeechBody(R"({"input":"x","response_format":"wav","sample_rate":11025})");
  ASSERT_TRUE(std::holds_alternative<ApiError>(refused));
  // The expected text is built from CheckSampleRate's own reason, so rewording that reason does
  // not break the test; the check after it still insists that the refused number appears.
  EXPECT_EQ(std::get<ApiError>(refused).message,
            "\"sample_rate\": " + CheckSampleRate(AudioFormat::kWav, 11025).reason());
  EXPECT_NE(std::get<ApiError>(refused).message.find("11025"), std::string::npos);
}

TEST(ParseNormalizeBody, ReadsTheInputAndTheModeAndRefusesAsTheSpeechBodyDoes) {
  // Null for "normalization" means the default, whereas null for the required "input" is refused
  // below. "voice":7 passes here although the speech body refuses it, because this call does not
  // read that field.
  const struct {
    const char* body;
    const char* input;
    Normalization mode;
  } good[] = {
      {R"({"input":"Hi $5"})", "Hi $5", Normalization::kAuto},
      {R"({"input":"Hi","normalization":null,"voice":7})", "Hi", Normalization::kAuto},
      {R"({"input":"Hi","normalization":"auto"})", "Hi", Normalization::kAuto},
      {R"({"input":"Hi","normalization":"off"})", "Hi", Normalization::kOff},
  };
  for (const auto& c : good) {
    auto parsed = ParseNormalizeBody(c.body);
    ASSERT_TRUE(std::holds_alternative<NormalizeCall>(parsed)) << c.body;
    EXPECT_EQ(std::get<NormalizeCall>(parsed).input, c.input) << c.body;
    EXPECT_EQ(std::get<NormalizeCall>(parsed).normalization, c.mode) << c.body;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"not json", ""},
      {R"(["input"])", ""},
      {R"({"text":"x"})", "input"},
      {R"({"input":null})", "input"},
      {R"({"input":"x","normalization":"on"})", "normalization"},
      {R"({"input":"x","normalization":0})", "normalization"},
  };
  for (const auto& [body, param] : bad) {
    auto parsed = ParseNormalizeBody(body);
    ASSERT_TRUE(std::holds_alternative<ApiError>(parsed)) << body;
    EXPECT_EQ(std::get<ApiError>(parsed).status, 400) << body;
    EXPECT_EQ(std::get<ApiError>(parsed).param, param) << body;
  }
}

// Each word of the spoken text comes with the bytes of the input it was
// read from: verbatim words at their own bytes, every word of a reading at
// the whole of what it reads.
TEST(NormalizeAnswer, GivesTheSpokenTextAndEachWordsSourceBytes) {
  struct Word {
    std::string spoken;
    size_t start, end;
  };
  // Offsets are bytes of the input, with the end exclusive. In "It costs $5." the amount occupies
  // bytes 9 to 11, so "five" maps to 9..11, while "dollars." also takes in the full stop at byte
  // 11 and ends at 12. In the first case "Note:" starts at 2, after the two asterisks that are not
  // spoken. With kOff the text comes back unchanged, white space included, and the asterisks
  // belong to the word.
  const struct {
    const char* input;
    Normalization mode;
    const char* text;
    std::vector<Word> words;
  } cases[] = {
      {"**Note:** see", Normalization::kAuto, "Note: see", {{"Note:", 2, 7}, {"see", 10, 13}}},
      {"It costs $5.",
       Normalization::kAuto,
       "It costs five dollars.",
       {{"It", 0, 2}, {"costs", 3, 8}, {"five", 9, 11}, {"dollars.", 9, 12}}},
      {"see https://example.com/docs_v2 now",
       Normalization::kAuto,
       "see example dot com slash docs v2 now",
       {{"see", 0, 3},
        {"example", 4, 31},
        {"dot", 4, 31},
        {"com", 4, 31},
        {"slash", 4, 31},
        {"docs", 4, 31},
        {"v2", 4, 31},
        {"now", 32, 35}}},
      {"  **Bold**\t $5\n", Normalization::kOff, "  **Bold**\t $5\n", {{"**Bold**", 2, 10}, {"$5", 12, 14}}},
      {"", Normalization::kAuto, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The same input goes to both calls because the source ranges in the spoken text index into
    // it.
    const json answer = json::parse(NormalizeAnswer(PrepareText(c.input, c.mode, nullptr), c.input));
    EXPECT_EQ(answer["text"], c.text);
    json words = json::array();
    for (const Word& w : c.words) words.push_back({{"spoken", w.spoken}, {"start", w.start}, {"end", w.end}});
    EXPECT_EQ(answer["words"], words);
  }
}

TEST(ErrorBody, HasTheApiShapeWithNullsForAbsentFields) {
  // ApiError has no type field: the value is derived from the status, so 429 gives
  // "rate_limit_error" although it is a 4xx. Empty param and code must turn into JSON null, not
  // empty strings.
  const json body = json::parse(ErrorBody(ApiError{429, "busy", "", "queue_full"}));
  EXPECT_EQ(body,
            json::parse(R"({"error":{"message":"busy","type":"rate_limit_error","param":null,"code":"queue_full"}})"));
  EXPECT_EQ(json::parse(ErrorBody(ApiError{400, "m", "voice", ""}))["error"]["param"], "voice");
  EXPECT_EQ(json::parse(ErrorBody(ApiError{503, "m", "", ""}))["error"]["type"], "server_error");
}

TEST(ErrorForStatus, MapsServiceStatusesToHttpStatuses) {
  const std::pair<tts::StatusCode, int> cases[] = {
      {tts::StatusCode::kInvalidArgument, 400}, {tts::StatusCode::kResourceExhausted, 429},
      {tts::StatusCode::kUnavailable, 503},     {tts::StatusCode::kDeadlineExceeded, 504},
      {tts::StatusCode::kInternal, 500},
  };
  for (const auto& [code, status] : cases) {
    const ApiError e = ErrorForStatus(tts::Error::Status(code, "why"));
    EXPECT_EQ(e.status, status);
    EXPECT_EQ(e.message, "why");
  }
}

// Every engine voice of the catalog is reachable through exactly one listed
// name; the README's names and every alias are listed; aliases point at
// listed voices of ours with the same description.
TEST(ListVoices, CoversEveryEngineVoiceOnceAndListsEveryAlias) {
  const std::vector<ListedVoice> voices = ListVoices();
  // Points into `voices`, which therefore has to stay alive and unmodified for the rest of the
  // test.
  std::map<std::string, const ListedVoice*> by_name;
  std::set<std::pair<std::string, std::string>> engine_voices;  // (language+gender, engine voice)
  size_t ours = 0;
  for (const ListedVoice& v : voices) {
    EXPECT_TRUE(by_name.emplace(v.name, &v).second) << "listed twice: " << v.name;
    if (!v.alias_of.empty()) continue;
    ++ours;
    // The first two characters of a name carry language and gender. They are part of the key
    // because one engine voice may serve several such pairs, and a repeat counts as an error just
    // within the same pair.
    EXPECT_TRUE(engine_voices.insert({v.name.substr(0, 2), v.engine_voice}).second) << v.name;
    EXPECT_EQ(ResolveVoice(v.name)->voice, v.engine_voice);
    EXPECT_EQ(v.sample_rate, v.engine == "flite" ? 16000 : 22050);
  }
  // Counted from the catalog, independently of ListVoices. Together with the duplicate check
  // above, an equal total is what shows that no engine voice was left out.
  size_t catalog = 0;
  // A language letter added to the catalog has to be added here as well, or the two totals drift
  // apart.
  for (char language : std::string("abefhijpz")) {
    for (char gender : {'f', 'm'}) catalog += VoicesFor(language, gender).size();
  }
  EXPECT_EQ(ours, catalog);
  for (const char* name : {"bm_george", "af_julia", "ef_lucia"}) EXPECT_TRUE(by_name.count(name)) << name;
  EXPECT_EQ(VoiceAliases().size(), 11u);
  std::set<std::string> alias_targets;
  for (const VoiceAlias& alias : VoiceAliases()) {
    // Has to be an ASSERT: operator[] below would insert a null pointer for a missing name, and
    // the test would then dereference it.
    ASSERT_TRUE(by_name.count(std::string(alias.alias))) << alias.alias;
    const ListedVoice& listed = *by_name[std::string(alias.alias)];
    EXPECT_EQ(listed.alias_of, alias.voice);
    ASSERT_TRUE(by_name.count(std::string(alias.voice))) << alias.voice << " is not listed";
    EXPECT_EQ(listed.engine_voice, by_name[std::string(alias.voice)]->engine_voice);
    // Being a set, this folds the eleven aliases into the distinct engine voices behind them.
    alias_targets.insert(listed.engine_voice);
  }
  // The aliases reach all four English flite voices.
  EXPECT_EQ(alias_targets, (std::set<std::string>{"rms", "kal16", "slt", "awb"}));
  const json body = json::parse(VoicesBody(voices));
  EXPECT_EQ(body["default"], "bm_george");
  EXPECT_EQ(body["voices"].size(), voices.size());
}

}  // namespace
}  // namespace tts_server::http
