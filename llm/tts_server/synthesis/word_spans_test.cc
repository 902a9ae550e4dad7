#include "llm/tts_server/synthesis/word_spans.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tts_server {
namespace {

TEST(TrimPunctuation, KeepsTheWordWithoutThePunctuationAroundIt) {
  const struct {
    std::string_view token;
    std::string_view word;
    bool punctuation_only = false;
  } cases[] = {
      {"plain", "plain"},
      {"Dr.", "Dr"},
      {"\"42\",", "42"},
      {"(café)!", "café"},
      {"«señor»", "señor"},
      {"“quoted”…", "quoted"},
      {"¿qué?", "qué"},
      {"世界。", "世界"},
      {"**bold**", "bold"},
      // Inside a word it stays.
      {"well-known", "well-known"},
      {"l'homme", "l'homme"},
      {"3.5", "3.5"},
      {"10:30,", "10:30"},
      // Spoken symbols are words.
      {"$30", "$30"},
      {"#tag", "#tag"},
      {"5%.", "5%"},
      // Punctuation only: left as it is.
      {"--", "--", true},
      {"—", "—", true},
      {"...", "...", true},
      // Bytes that are not UTF-8 count as a word's.
      {"\xff.", "\xff"},
  };
  for (const auto& c : cases) {
    // Inside a longer text, so that the span's bounds matter.
    const std::string text = "x " + std::string(c.token) + " y";
    const TextSpan core = TrimPunctuation(text, {2, 2 + c.token.size()});
    EXPECT_EQ(text.substr(core.start, core.end - core.start), c.word) << c.token;
    EXPECT_EQ(HasWordCharacter(text, {2, 2 + c.token.size()}), !c.punctuation_only) << c.token;
  }
}

TEST(WordSpans, RunsAndCharacters) {
  const std::string_view text = "  café \t42 ";
  EXPECT_EQ(SkipBlanks(text, 0), 2u);
  EXPECT_EQ(SkipBlanks(text, 7), 9u);
  EXPECT_EQ(SkipBlanks(text, 11), text.size());
  EXPECT_EQ(RunEnd(text, 2), 7u);  // "café": five bytes
  EXPECT_EQ(RunEnd(text, 4), 7u);  // from inside the run
  EXPECT_EQ(RunEnd(text, 7), 7u);  // on a blank
  EXPECT_EQ(RunEnd(text, 9), 11u);
  EXPECT_EQ(CharacterStarts(text), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(CharacterStarts(""), std::vector<size_t>{0});
}

}  // namespace
}  // namespace tts_server
