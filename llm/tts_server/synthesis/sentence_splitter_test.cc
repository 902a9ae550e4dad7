#include "llm/tts_server/synthesis/sentence_splitter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tts_server {
namespace {

std::vector<std::string> Split(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string> pieces;
  for (std::string_view piece : SplitSentences(text, max_bytes)) pieces.emplace_back(piece);
  return pieces;
}

struct SplitCase {
  std::string text;
  std::size_t max_bytes;
  std::vector<std::string> pieces;
};

TEST(SplitSentences, Table) {
  const SplitCase cases[] = {
      {"", 200, {}},
      {" \t\n\r\v\f ", 200, {}},
      {"Hello.", 200, {"Hello."}},
      {"No terminator at all", 200, {"No terminator at all"}},
      {"Hello. World!", 200, {"Hello.", "World!"}},
      {"One? Two! Three; four.", 200, {"One?", "Two!", "Three;", "four."}},
      {"  padded.   next  ", 200, {"padded.", "next"}},
      // A terminator needs whitespace after it.
      {"Pi is 3.14 today.", 200, {"Pi is 3.14 today."}},
      {"see example.com now", 200, {"see example.com now"}},
      {"Wait...  what?!\tYes", 200, {"Wait...", "what?!", "Yes"}},
      // Newlines end sentences; blank lines vanish.
      {"Line one\nLine two", 200, {"Line one", "Line two"}},
      {"a\r\n\r\nb\n", 200, {"a", "b"}},
      {"Title\n\nBody text. More", 200, {"Title", "Body text.", "More"}},
      // Long sentences: the whole window when whitespace follows it...
      {"aaaa bbbb cccc", 9, {"aaaa bbbb", "cccc"}},
      // ...else at the last whitespace...
      {"aaaa bbbb cccc", 10, {"aaaa bbbb", "cccc"}},
      {"aaaa bbbb cccc", 12, {"aaaa bbbb", "cccc"}},
      // ...preferring a clause end in the window's second half...
      {"one two, three four five", 16, {"one two,", "three four five"}},
      {"one two: three four five", 16, {"one two:", "three four five"}},
      // ...but not one that would leave a short piece.
      {"a, bbbbbbb ccccccc", 12, {"a, bbbbbbb", "ccccccc"}},
      // One long word is cut at the limit.
      {"abcdefghijklmnop", 5, {"abcde", "fghij", "klmno", "p"}},
      // ...never inside a UTF-8 character (é is two bytes).
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 5, {"\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9", "\xC3\xA9"}},
      // A sentence end inside the window wins over the cap.
      {"Hi. aaaaaaaaaaaa", 8, {"Hi.", "aaaaaaaa", "aaaa"}},
      // A sentence exactly at the limit is kept whole.
      {"abcd. efgh.", 5, {"abcd.", "efgh."}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(Split(c.text, c.max_bytes), c.pieces)
        << "text: " << testing::PrintToString(c.text) << " max_bytes: " << c.max_bytes;
  }
}

TEST(SplitSentences, DefaultCapsLongTextAtWordBoundaries) {
  std::string text;
  while (text.size() < 1000) text += "word ";
  const std::vector<std::string_view> pieces = SplitSentences(text);
  ASSERT_GE(pieces.size(), 5u);
  for (std::string_view piece : pieces) {
    EXPECT_LE(piece.size(), kMaxSentenceBytes);
    EXPECT_EQ(piece.back(), 'd') << piece;  // ends with a whole "word"
  }
}

std::string WithoutWhitespace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') out += c;
  }
  return out;
}

// Whatever the text, pieces are bounded, trimmed, non-empty, point into the
// text in order, and lose nothing of it but whitespace.
TEST(SplitSentences, PiecesCoverRandomTextsExactly) {
  const std::vector<std::string> atoms = {
      "a",  "word",     "Longerword",   ".",   "!", "?", ";", ",", ":", " ", "  ", "\n",
      "\t", "\xC3\xA9", "\xE4\xB8\xAD", "3.14"};
  std::mt19937 random(12345);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int atoms_in_text = static_cast<int>(random() % 120);
    for (int i = 0; i < atoms_in_text; ++i) text += atoms[random() % atoms.size()];
    const std::size_t max_bytes = 4 + random() % 40;
    const std::vector<std::string_view> pieces = SplitSentences(text, max_bytes);
    std::string joined;
    const char* previous_end = text.data();
    for (std::string_view piece : pieces) {
      ASSERT_FALSE(piece.empty());
      EXPECT_LE(piece.size(), max_bytes) << testing::PrintToString(text);
      EXPECT_EQ(WithoutWhitespace(piece.substr(0, 1)).size(), 1u) << "leading whitespace";
      EXPECT_EQ(WithoutWhitespace(piece.substr(piece.size() - 1)).size(), 1u) << "trailing whitespace";
      ASSERT_GE(piece.data(), previous_end);
      ASSERT_LE(piece.data() + piece.size(), text.data() + text.size());
      previous_end = piece.data() + piece.size();
      joined += piece;
    }
    EXPECT_EQ(WithoutWhitespace(joined), WithoutWhitespace(text)) << testing::PrintToString(text);
  }
}

// A call's first piece is short whatever the punctuation: a whole first
// sentence stays whole; a first piece without a sentence mark is cut at a
// clause or a word within kFirstPieceBytes; the rest is as SplitSentences
// gives it, and nothing is lost.
TEST(SplitForTurns, TheFirstPieceIsASentenceOrAShortClause) {
  std::string no_marks;
  while (no_marks.size() < 10000) no_marks += "the quick brown fox jumps over the lazy dog and ";
  std::string clause_early = "Well now, " + no_marks;
  const std::string long_sentence = std::string(150, 'a') + " end. Then more.";
  const std::string long_line = std::string(90, 'b') + "\nnext line";
  const struct {
    std::string text;
    std::string first;
  } cases[] = {
      {no_marks, "the quick brown fox jumps over the lazy dog and"},
      {clause_early, "Well now, the quick brown fox jumps over the"},
      {long_sentence, std::string(150, 'a') + " end."},
      {long_line, std::string(90, 'b')},
      {"Short one. Another.", "Short one."},
  };
  for (const auto& c : cases) {
    const std::vector<std::string_view> pieces = SplitForTurns(c.text);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front(), c.first);
    std::string joined;
    for (std::string_view piece : pieces) joined += piece;
    EXPECT_EQ(WithoutWhitespace(joined), WithoutWhitespace(c.text));
    const std::vector<std::string_view> plain = SplitSentences(c.text);
    EXPECT_EQ(std::vector<std::string_view>(pieces.end() - static_cast<std::ptrdiff_t>(plain.size() - 1), pieces.end()),
              std::vector<std::string_view>(plain.begin() + 1, plain.end()));
  }
}

}  // namespace
}  // namespace tts_server
