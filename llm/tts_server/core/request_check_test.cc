/*
 * Runs CheckRequest over tables of requests and compares the accepted rate or the exact refusal
 * message. Because the messages are compared whole, a change of wording in the checks must be made
 * here too.
 */
#include "llm/tts_server/core/request_check.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tts_server {
namespace {

TEST(CheckRequest, AcceptsWhatCanBeSpoken) {
  struct Case {
    std::string text;
    std::string voice;
    std::optional<float> rate;
    double want_rate;
  };
  // The limit counts bytes, not characters: in the third text G, r and the space take one byte
  // each, ü and ß two each and 日 three, which makes 10.
  const Case cases[] = {
      {"Hello", "bm_george", 1.0f, 1.0},    {"Hello", "", std::nullopt, 1.0},  // default voice, absent rate
      {"Grüß 日", "ef_maria", 0.25f, 0.25},                                    // 10 bytes of UTF-8
      {"x", "zf_lan", 4.0f, 4.0},           {std::string(10, 'a'), "am_peter", 2.5f, 2.5},  // exactly at the byte limit
  };
  for (const Case& c : cases) {
    tts::Result<double> rate = CheckRequest(c.text, c.voice, c.rate, 10);
    ASSERT_TRUE(rate.ok()) << c.text << " " << rate.error().text();
    // These rates are exact in binary, so the float widened to double compares equal.
    EXPECT_EQ(*rate, c.want_rate);
  }
}

TEST(CheckRequest, RejectsBadInputAsInvalidArgument) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string text;
    std::string voice;
    std::optional<float> rate;
    std::string message;
  };
  // Each row breaks one rule and keeps the rest valid, so the message can come only from the check
  // meant. The NUL text passes its length, 5 + 1 + 3 = 9, since a plain literal would end at the
  // NUL. The 0.1f row needs the rate formatted as a float: widened to double first, its shortest
  // form would have many more digits.
  const Case cases[] = {
      {"", "bm_george", 1.0f, "the text is empty: there is nothing to speak"},
      {std::string(11, 'a'), "bm_george", 1.0f, "the text is 11 bytes long, over this service's limit of 10 bytes"},
      {"ab\xff", "bm_george", 1.0f, "the text is not valid UTF-8 (at byte 2)"},
      {"a\xed\xa0\x80", "bm_george", 1.0f, "the text is not valid UTF-8 (at byte 1)"},
      {std::string("Hello\0you", 9), "bm_george", 1.0f, "the text holds a NUL character (at byte 5)"},
      {"hi", "bm_george", 0.0f, "invalid speaking rate 0: it must be between 0.25 and 4"},
      {"hi", "bm_george", -1.0f, "invalid speaking rate -1: it must be between 0.25 and 4"},
      {"hi", "bm_george", 4.5f, "invalid speaking rate 4.5: it must be between 0.25 and 4"},
      {"hi", "bm_george", 0.1f, "invalid speaking rate 0.1: it must be between 0.25 and 4"},
      {"hi", "bm_george", nan, "invalid speaking rate NaN: it must be between 0.25 and 4"},
      {"hi", "bm_george", inf, "invalid speaking rate +Inf: it must be between 0.25 and 4"},
  };
  for (const Case& c : cases) {
    tts::Result<double> rate = CheckRequest(c.text, c.voice, c.rate, 10);
    ASSERT_FALSE(rate.ok()) << c.message;
    // Asserted first, because the next lines dereference the pointer.
    ASSERT_NE(rate.error().FindStatus(), nullptr);
    EXPECT_EQ(rate.error().FindStatus()->code, tts::StatusCode::kInvalidArgument);
    EXPECT_EQ(rate.error().FindStatus()->message, c.message);
  }
  // A bad voice reads as the catalog explains it, as InvalidArgument; the
  // text itself is never echoed.
  tts::Result<double> voice = CheckRequest("secret words", "../../etc/passwd", 1.0f, 100);
  ASSERT_FALSE(voice.ok());
  EXPECT_EQ(voice.error().FindStatus()->code, tts::StatusCode::kInvalidArgument);
  // The message must name a voice that does exist, which helps the client correct the request.
  EXPECT_NE(voice.error().text().find("bm_george"), std::string::npos) << voice.error().text();
  EXPECT_EQ(voice.error().text().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tts_server
