// The live socket's messages: what a client may send, and the JSON of what
// the server sends back.

#include "llm/tts_server/http/live_messages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tts_server::http {
namespace {

using nlohmann::json;

// Follows each message type through ParseLiveMessage and on through ToLiveEvent, so a field lost
// in either step shows up here.
TEST(ParseLiveMessage, ReadsEachTypeWithTheSpeechEndpointsFields) {
  auto start = ParseLiveMessage(R"({"type":"start","voice":"fable","speed":1.5,"response_format":"pcm","model":"m"})");
  ASSERT_TRUE(std::holds_alternative<LiveMessage>(start));
  const LiveMessage& s = std::get<LiveMessage>(start);
  EXPECT_EQ(s.type, LiveMessage::Type::kStart);
  EXPECT_EQ(s.start.voice_asked, "fable");
  EXPECT_EQ(s.start.request.voice, "bm_george");  // the alias, mapped
  EXPECT_EQ(s.start.request.rate, 1.5f);
  EXPECT_EQ(s.start.format, AudioFormat::kPcm);
  // ToLiveEvent takes an rvalue and moves the strings out, so it is given a copy and `s` stays
  // whole.
  LiveEvent event = ToLiveEvent(LiveMessage(s));
  EXPECT_EQ(event.kind, LiveEvent::Kind::kStart);
  EXPECT_EQ(event.voice, "bm_george");
  EXPECT_EQ(event.rate, 1.5f);
  EXPECT_EQ(event.normalization, Normalization::kAuto);  // the speech endpoint's default
  EXPECT_EQ(
      ToLiveEvent(std::get<LiveMessage>(ParseLiveMessage(R"({"type":"start","normalization":"off"})"))).normalization,
      Normalization::kOff);

  // The speech endpoint's defaults.
  const LiveMessage bare = std::get<LiveMessage>(ParseLiveMessage(R"({"type":"start"})"));
  // Fields left out stay unset, an empty voice and no rate, while the format does get a concrete
  // default.
  EXPECT_EQ(bare.start.request.voice, "");
  EXPECT_FALSE(bare.start.request.rate.has_value());
  EXPECT_EQ(bare.start.format, AudioFormat::kMp3);
  // 0 stands for the format's own default rate.
  EXPECT_EQ(bare.start.sample_rate, 0);

  // The start's sample_rate, checked against its format.
  auto phone = ParseLiveMessage(R"({"type":"start","response_format":"pcm","sample_rate":8000})");
  // ASSERT rather than EXPECT, because std::get on the wrong alternative would throw.
  ASSERT_TRUE(std::holds_alternative<LiveMessage>(phone));
  EXPECT_EQ(std::get<LiveMessage>(phone).start.sample_rate, 8000);

  auto text = ParseLiveMessage("{\"type\":\"text\",\"text\":\" Caf\\u00e9 o\",\"extra\":1}");
  ASSERT_TRUE(std::holds_alternative<LiveMessage>(text));
  event = ToLiveEvent(std::get<LiveMessage>(std::move(text)));
  EXPECT_EQ(event.kind, LiveEvent::Kind::kText);
  EXPECT_EQ(event.text, " Caf\xC3\xA9 o");  // as sent, blanks and all

  // These types carry no fields, so the kind is all there is to check.
  const std::pair<const char*, LiveEvent::Kind> bare_types[] = {
      {"flush", LiveEvent::Kind::kFlush}, {"end", LiveEvent::Kind::kEnd}, {"cancel", LiveEvent::Kind::kCancel}};
  for (const auto& [type, kind] : bare_types) {
    auto parsed = ParseLiveMessage(json{{"type", type}}.dump());
    ASSERT_TRUE(std::holds_alternative<LiveMessage>(parsed)) << type;
    EXPECT_EQ(ToLiveEvent(std::get<LiveMessage>(std::move(parsed))).kind, kind) << type;
  }
}

// Each row fills either `param` or `code`, not both: a fault in the message as a whole has the
// code "invalid_message" and no param, a fault in one field names that field and leaves the code
// empty.
TEST(ParseLiveMessage, RefusesMalformedMessagesAs400) {
  struct Case {
    const char* message;
    const char* param;
    const char* code;
  };
  // The two sample_rate rows fail for different reasons: 16000 is a number but does not go with
  // mulaw, while "8000" is a string, though the number 8000 is accepted with pcm in the test
  // above. In the row with the lone C3 byte, the closing quote stands where a continuation byte
  // should be, so the JSON itself fails to parse and the error is about the whole message, not
  // "text".
  const Case cases[] = {
      {"{not json", "", "invalid_message"},
      {"[1,2]", "", "invalid_message"},
      {R"({"text":"no type"})", "", "invalid_message"},
      {R"({"type":7})", "", "invalid_message"},
      {R"({"type":"speak"})", "", "invalid_message"},
      {R"({"type":"text"})", "text", ""},
      {R"({"type":"text","text":42})", "text", ""},
      // JSON carries characters, not bytes: half of one is no text.
      {"{\"type\":\"text\",\"text\":\"Caf\xC3\"}", "", "invalid_message"},
      {R"({"type":"start","voice":1})", "voice", ""},
      {R"({"type":"start","speed":"fast"})", "speed", ""},
      {R"({"type":"start","response_format":"ogg"})", "response_format", ""},
      {R"({"type":"start","response_format":"mulaw","sample_rate":16000})", "sample_rate", ""},
      {R"({"type":"start","response_format":"pcm","sample_rate":"8000"})", "sample_rate", ""},
  };
  // The message is printed with each check, since the line number alone would not tell which row
  // failed.
  for (const Case& c : cases) {
    auto parsed = ParseLiveMessage(c.message);
    ASSERT_TRUE(std::holds_alternative<ApiError>(parsed)) << c.message;
    const ApiError& error = std::get<ApiError>(parsed);
    EXPECT_EQ(error.status, 400) << c.message;
    EXPECT_EQ(error.param, c.param) << c.message;
    EXPECT_EQ(error.code, c.code) << c.message;
    EXPECT_FALSE(error.message.empty()) << c.message;
  }
}

// Replies are parsed before they are compared, so key order and spacing do not matter, only fields
// and values.
TEST(LiveServerMessages, AreJsonWithTheirFields) {
  // The offsets span 11 - 6 = 5, the length of the word in UTF-8 bytes, with é taking two. The
  // times are exact in binary, so they can be compared for equality.
  const json word = json::parse(LiveWordMessage(
      WordTiming{.word = "caf\xC3\xA9", .text_start = 6, .text_end = 11, .audio_start = 0.25, .audio_end = 0.5}));
  EXPECT_EQ(word, json({{"type", "word"},
                        {"word", "caf\xC3\xA9"},
                        {"text_start", 6},
                        {"text_end", 11},
                        {"audio_start", 0.25},
                        {"audio_end", 0.5}}));
  EXPECT_EQ(json::parse(LiveEndMessage(42, 1.5)),
            json({{"type", "end"}, {"spoken_text_end", 42}, {"audio_seconds", 1.5}}));
  // Status 429 has to come out as the type "rate_limit_error", and the empty param as JSON null
  // rather than an empty string.
  const json error =
      json::parse(LiveErrorMessage(ApiError{.status = 429, .message = "busy", .param = "", .code = "queue_full"}));
  EXPECT_EQ(error["type"], "error");
  EXPECT_EQ(error["status"], 429);
  EXPECT_EQ(error["error"],
            json({{"message", "busy"}, {"type", "rate_limit_error"}, {"param", nullptr}, {"code", "queue_full"}}));
  // Bytes that are not UTF-8 never make the message invalid JSON.
  EXPECT_FALSE(json::parse(LiveWordMessage(WordTiming{.word = "\xFF"}), nullptr, false).is_discarded());
}

}  // namespace
}  // namespace tts_server::http
