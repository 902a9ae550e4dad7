/*
 * Checks text preparation for speech from end to end: the whole-text call PrepareText, the
 * streaming TextFrontEnd, and the map from spoken bytes back to source bytes. The whole-text
 * result serves as the reference: streamed pieces are joined with AppendSettled and must give the
 * same text and the same parts wherever the input is cut. Two further tests pin down what a stream
 * holds back and what Flush and Finish release.
 */
#include "llm/tts_server/text/front_end.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tts_server {
namespace {

// A parse failure is reported without stopping the test, and the caller then gets null.
std::shared_ptr<const Lexicon> MustParse(std::string_view contents) {
  auto lexicon = Lexicon::Parse(contents, "test.lex");
  EXPECT_TRUE(lexicon.ok()) << lexicon.error().text();
  return lexicon.ok() ? *lexicon : nullptr;
}

// One key begins another here (new york, new york city), which exercises both the longest match
// and the holding back of a stream; dollars matches a word that only the reading of an amount
// produces.
const char kLexicon[] =
    "colonel = kernel\n"
    "new york = noo york\n"
    "new york city = big apple\n"
    "Zürich = /ˈtsyːrɪç/\n"
    "dollars = bucks\n";

// In these cases kOff leaves markup and amounts as written yet still applies the lexicon. The
// lexicon works on normalized text: $5 first becomes five dollars, and only then five bucks.
TEST(FrontEnd, PreparesTextInEachMode) {
  const auto lexicon = MustParse(kLexicon);
  struct Case {
    std::string_view in;
    Normalization mode;
    bool with_lexicon;
    std::string_view spoken;
  } cases[] = {
      {"**Bold** $5 at https://example.com", Normalization::kOff, false, "**Bold** $5 at https://example.com"},
      {"**Bold** claim", Normalization::kAuto, false, "Bold claim"},
      {"It costs $5.", Normalization::kAuto, false, "It costs five dollars."},
      {"It costs $5.", Normalization::kAuto, true, "It costs five bucks."},
      {"# The colonel", Normalization::kAuto, true, "The kernel."},
      {"# The colonel", Normalization::kOff, true, "# The kernel"},
      {"New  York and new york city", Normalization::kOff, true, "noo york and big apple"},
      {"From Zürich", Normalization::kAuto, true, "From Zürich"},  // a phoneme entry keeps the word
      {"", Normalization::kAuto, true, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.in));
    EXPECT_EQ(PrepareText(test.in, test.mode, test.with_lexicon ? lexicon.get() : nullptr).text(), test.spoken);
  }
}

TEST(FrontEnd, ReadingsMapBackToWhatTheyStandFor) {
  const std::string text = "Pay $1,234.56 to the colonel";
  const auto lexicon = MustParse(kLexicon);
  const SpokenText spoken = PrepareText(text, Normalization::kAuto, lexicon.get());
  // The lookups below search this text, so a mismatch ends the test here instead of passing npos
  // to SourceOf.
  ASSERT_EQ(spoken.text(), "Pay one thousand two hundred thirty-four bucks and fifty-six cents to the kernel");
  const auto source_of = [&](std::string_view word) {
    const size_t at = spoken.text().find(word);
    const auto [begin, end] = spoken.SourceOf(at, at + word.size());
    return text.substr(begin, end - begin);
  };
  // The amount is one reading and its words own no digits of their own, so thousand and cents both
  // lead back to all nine bytes.
  EXPECT_EQ(source_of("thousand"), "$1,234.56");
  EXPECT_EQ(source_of("cents"), "$1,234.56");
  EXPECT_EQ(source_of("kernel"), "colonel");
  EXPECT_EQ(source_of("Pay"), "Pay");
  EXPECT_EQ(source_of("the"), "the");
}

// Feeds `pieces` and finishes; everything returned, joined.
SpokenText Streamed(TextFrontEnd front_end, const std::vector<std::string_view>& pieces) {
  SpokenText whole;
  for (std::string_view piece : pieces) AppendSettled(front_end.Feed(piece), whole);
  AppendSettled(front_end.Finish(), whole);
  return whole;
}

TEST(FrontEnd, AnySplitReadsAsTheWholeText) {
  const auto lexicon = MustParse(kLexicon);
  const std::string_view texts[] = {
      "**bold** claim: $1,234 by 3 pm, new york city, New\nYork, the colonel. ",
      "A *new* york and Zürich — 😀 see https://example.com/a_b",
      "Unclosed **bold and a price of $12\n- item one\n- item two",
      "new york city",
  };
  for (const Normalization mode : {Normalization::kOff, Normalization::kAuto}) {
    for (const bool with_lexicon : {false, true}) {
      for (std::string_view text : texts) {
        SCOPED_TRACE(testing::Message() << text << " auto=" << (mode == Normalization::kAuto)
                                        << " lexicon=" << with_lexicon);
        const auto lex = with_lexicon ? lexicon : nullptr;
        const SpokenText expected = PrepareText(text, mode, lex.get());
        // Both ends are included, so an empty first or last piece is tried too, and some cuts fall
        // inside multi-byte characters such as ü.
        for (size_t cut = 0; cut <= text.size(); ++cut) {
          // A front end keeps state between calls, so each cut needs a fresh one.
          const SpokenText split = Streamed(TextFrontEnd(mode, lex), {text.substr(0, cut), text.substr(cut)});
          ASSERT_EQ(split.text(), expected.text()) << "cut at " << cut;
          // Equal text is not enough: a cut must not leave an extra seam between parts or shift a
          // source range.
          ASSERT_EQ(split.parts(), expected.parts()) << "cut at " << cut;
        }
        std::vector<std::string_view> bytes;
        for (size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
        const SpokenText byte_by_byte = Streamed(TextFrontEnd(mode, lex), bytes);
        EXPECT_EQ(byte_by_byte.text(), expected.text());
        EXPECT_EQ(byte_by_byte.parts(), expected.parts());
      }
    }
  }
}

TEST(FrontEnd, SettlesWhatMoreTextCannotChange) {
  TextFrontEnd front_end(Normalization::kAuto, MustParse(kLexicon));
  // "new york" may yet be "new york city": held.
  std::string said = front_end.Feed("I saw **new york").text();
  EXPECT_EQ(said.find("york"), std::string::npos) << said;
  // The word city completes the longer key and the ** closes the emphasis, so the held words can
  // come out as one replacement.
  said += front_end.Feed(" city** today and then ").text();
  EXPECT_NE(said.find("big apple"), std::string::npos) << said;
  said += front_end.Finish().text();
  EXPECT_EQ(said, "I saw big apple today and then ");
}

TEST(FrontEnd, FlushSpeaksWhatIsHeldAndGoesOnAfterIt) {
  TextFrontEnd front_end(Normalization::kAuto, MustParse(kLexicon));
  SpokenText whole;
  AppendSettled(front_end.Feed("Say **new york"), whole);
  // Flush does not wait for a possible city, so the shorter key applies.
  AppendSettled(front_end.Flush(), whole);
  EXPECT_EQ(whole.text(), "Say **noo york");  // the emphasis never closed: read as written
  // "é" split across a flush stays one character.
  AppendSettled(front_end.Feed(" caf\xC3"), whole);
  AppendSettled(front_end.Flush(), whole);
  AppendSettled(front_end.Feed("\xA9 $5"), whole);
  AppendSettled(front_end.Finish(), whole);
  EXPECT_EQ(whole.text(), "Say **noo york café five bucks");
  const size_t at = whole.text().find("five");
  const auto [begin, end] = whole.SourceOf(at, at + 4);
  // Source offsets keep counting across Feed and Flush, in source bytes: é takes two, which puts
  // $5 at 21 to 23.
  EXPECT_EQ(begin, std::string_view("Say **new york café ").size());
  EXPECT_EQ(end - begin, 2u);
  EXPECT_TRUE(front_end.Finish().text().empty());
}

}  // namespace
}  // namespace tts_server
