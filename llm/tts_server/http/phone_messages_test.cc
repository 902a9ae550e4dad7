/*
 * Checks the phone socket's messages in both directions. A table of JSON objects is dumped to text
 * and fed to ParsePhoneMessage, with accepted and refused messages in one list, and mark names go
 * to text and back. The builders' output is parsed again before it is compared, so key order and
 * spacing do not matter.
 */
#include "llm/tts_server/http/phone_messages.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tts_server::http {
namespace {

using nlohmann::json;

// The live call's messages keep "type"; the platform's two events come by
// "event", others are ignored; a start needs its streamSid and may name
// only the socket's own format, rate and frame length.
TEST(PhoneMessages, ParsesTheLiveCallsMessagesAndThePlatformsEvents) {
  // A row with a param expects a 400 and its kind is never read, so the kind given there is only
  // filler.
  struct Case {
    const char* name;
    json message;
    PhoneMessage::Kind kind;
    std::string param;  // of the refusal; empty: accepted
  };
  const json start = {{"type", "start"}, {"voice", "fable"}, {"streamSid", "stream-1"}};
  // Copies the valid start and changes or adds one field, leaving `start` as it was for the next
  // row.
  auto with = [&start](const char* field, json value) {
    json doc = start;
    doc[field] = std::move(value);
    return doc;
  };
  json no_sid = start;
  no_sid.erase("streamSid");
  const Case cases[] = {
      {"a start", start, PhoneMessage::Kind::kLive, ""},
      {"a start naming the socket's own format", with("response_format", "mulaw"), PhoneMessage::Kind::kLive, ""},
      {"a start naming the socket's own rate and frames", with("sample_rate", 8000), PhoneMessage::Kind::kLive, ""},
      {"a start with 20 ms frames", with("frame_ms", 20), PhoneMessage::Kind::kLive, ""},
      {"a start without streamSid", no_sid, PhoneMessage::Kind::kLive, "streamSid"},
      {"an empty streamSid", with("streamSid", ""), PhoneMessage::Kind::kLive, "streamSid"},
      {"a streamSid not a string", with("streamSid", 7), PhoneMessage::Kind::kLive, "streamSid"},
      {"another format", with("response_format", "pcm"), PhoneMessage::Kind::kLive, "response_format"},
      {"another rate", with("sample_rate", 16000), PhoneMessage::Kind::kLive, "sample_rate"},
      {"other frames", with("frame_ms", 40), PhoneMessage::Kind::kLive, "frame_ms"},
      {"a bad voice field", with("voice", 3), PhoneMessage::Kind::kLive, "voice"},
      {"text", {{"type", "text"}, {"text", "Hi"}}, PhoneMessage::Kind::kLive, ""},
      {"a mark", {{"event", "mark"}, {"mark", {{"name", "w3"}}}}, PhoneMessage::Kind::kMark, ""},
      {"a mark without a name", {{"event", "mark"}, {"mark", json::object()}}, PhoneMessage::Kind::kMark, "mark"},
      {"a clear", {{"event", "clear"}}, PhoneMessage::Kind::kClear, ""},
      {"the platform's own media",
       {{"event", "media"}, {"media", {{"payload", "AA=="}}}},
       PhoneMessage::Kind::kIgnored,
       ""},
      {"an event not a string", {{"event", 1}}, PhoneMessage::Kind::kIgnored, "event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so a streamSid from an earlier start cannot make a later check pass.
    std::string sid;
    const auto parsed = ParsePhoneMessage(c.message.dump(), sid);
    if (!c.param.empty()) {
      ASSERT_TRUE(std::holds_alternative<ApiError>(parsed));
      EXPECT_EQ(std::get<ApiError>(parsed).status, 400);
      EXPECT_EQ(std::get<ApiError>(parsed).param, c.param);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<PhoneMessage>(parsed)) << std::get<ApiError>(parsed).message;
    const PhoneMessage& m = std::get<PhoneMessage>(parsed);
    EXPECT_EQ(m.kind, c.kind);
    if (m.kind == PhoneMessage::Kind::kMark) {
      EXPECT_EQ(m.mark, "w3");
    }
    // Events have no "type" and yield "" here, which leaves these checks to the accepted starts.
    if (c.message.value("type", "") == "start") {
      EXPECT_EQ(m.live.type, LiveMessage::Type::kStart);
      EXPECT_EQ(m.stream_sid, "stream-1");
      EXPECT_EQ(sid, "stream-1");
      EXPECT_EQ(m.live.start.format, AudioFormat::kMulaw);
      EXPECT_EQ(m.live.start.sample_rate, 8000);
      EXPECT_EQ(m.live.frame_ms, 20);
      // The start asked for "fable": the voice name is mapped to another one while the live part
      // is parsed.
      EXPECT_EQ(m.live.start.request.voice, "bm_george");
    }
  }
  // A refused start still gives its streamSid, for the refusal to carry.
  std::string sid;
  // The streamSid is stored before the fixed fields are checked, so a wrong rate does not lose it.
  ASSERT_TRUE(std::holds_alternative<ApiError>(ParsePhoneMessage(with("sample_rate", 16000).dump(), sid)));
  EXPECT_EQ(sid, "stream-1");
}

// Names must match the whole shape: a lower-case w, then digits only, with a value that fits
// size_t.
TEST(PhoneMessages, MarkNamesRoundTripAndOthersAreNotOurs) {
  for (size_t index : {size_t{0}, size_t{7}, size_t{12345}}) {
    EXPECT_EQ(PhoneMarkIndex(PhoneMarkName(index)), index);
  }
  // "w3a" fails on what follows the digits, the last one on overflow, the others on their first
  // two characters.
  for (const char* name : {"", "w", "x3", "w-1", "w3a", "w 3", "W3", "w99999999999999999999999"}) {
    EXPECT_EQ(PhoneMarkIndex(name), std::nullopt) << name;
  }
}

TEST(PhoneMessages, EveryMessageCarriesTheStreamSid) {
  // The length is given because the bytes hold a zero, at which a plain C string would end. The
  // three bytes FF 00 7F become the four characters "/wB/".
  const json media = json::parse(PhoneMediaMessage("stream-1", std::string("\xFF\x00\x7F", 3)));
  EXPECT_EQ(media, (json{{"event", "media"}, {"streamSid", "stream-1"}, {"media", {{"payload", "/wB/"}}}}));
  const json mark = json::parse(PhoneMarkMessage("stream-1", 4));
  EXPECT_EQ(mark, (json{{"event", "mark"}, {"streamSid", "stream-1"}, {"mark", {{"name", "w4"}}}}));
  const json end = json::parse(PhoneEndMessage("stream-1", 5, 11, 1.5));
  EXPECT_EQ(end, (json{{"type", "end"},
                       {"streamSid", "stream-1"},
                       {"spoken_text_end", 5},
                       {"sent_text_end", 11},
                       {"audio_seconds", 1.5}}));
  const json error =
      json::parse(PhoneErrorMessage("stream-1", ApiError{.status = 429, .message = "full", .param = "", .code = "q"}));
  EXPECT_EQ(error["streamSid"], "stream-1");
  EXPECT_EQ(error["status"], 429);
  EXPECT_EQ(error["error"]["code"], "q");
  // With no streamSid the key is left out altogether, not sent empty.
  EXPECT_FALSE(json::parse(PhoneErrorMessage("", ApiError{})).contains("streamSid"));
}

}  // namespace
}  // namespace tts_server::http
