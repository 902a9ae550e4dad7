#include "llm/tts_server/text/word_characters.h"

#include <gtest/gtest.h>

namespace tts_server {
namespace {

TEST(WordCharacters, AreLettersMarksAndNumbersOfAnyScript) {
  struct Case {
    char32_t c;
    bool in_words;
  };
  for (const Case& test : {
           Case{U'a', true},
           Case{U'Z', true},
           Case{U'7', true},
           Case{U'\u00E9', true},  // é
           Case{U'\u0301', true},  // a combining acute accent
           Case{U'\u0663', true},  // Arabic-Indic three
           Case{U'\u00BD', true},  // ½
           Case{U'\u4E2D', true},  // a CJK ideograph
           Case{U'_', false},
           Case{U'-', false},
           Case{U' ', false},
           Case{U'\'', false},
           Case{U'\u00A0', false},      // no-break space
           Case{U'\u2014', false},      // em dash
           Case{U'\U0001F600', false},  // an emoji
           Case{char32_t{0x110000}, false},
           Case{char32_t{0xFFFFFFFF}, false},
       }) {
    EXPECT_EQ(IsLetterMarkOrNumber(test.c), test.in_words) << std::hex << static_cast<uint32_t>(test.c);
  }
}

}  // namespace
}  // namespace tts_server
