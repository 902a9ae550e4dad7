/*
 * Checks the reader in two ways: tables of sources with their expected speech, and properties that
 * must hold whatever the input. The table tests go through ExpectReads, which also runs
 * ExpectWellMapped, so a source with the right words but a gap in its map still fails. The
 * streaming tests take the one-shot ReadScreenText as the reference and compare it, in text and in
 * parts, with what a ScreenTextReader settles for the same bytes cut into pieces. The last test
 * puts random token strings through both properties.
 */
#include "llm/tts_server/text/screen_text.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <utf8proc.h>

namespace tts_server {
namespace {

using Options = ScreenTextOptions;
using Blocks = ScreenTextOptions::Blocks;

// Both members are views, so a case must be built from text that outlives it; the tables here use
// string literals.
struct Case {
  std::string_view source, spoken;
};

// Markup alone: the written forms in prose are their own unit's tests.
Options With(Blocks code = Blocks::kAnnounce, Blocks tables = Blocks::kAnnounce,
             Options::Emoji emoji = Options::Emoji::kDrop) {
  Options options;
  options.code_blocks = code;
  options.tables = tables;
  options.emoji = emoji;
  // Keeps the digits in the tables as they are: "2 * 3 * 4" would otherwise be open to being read
  // as number words. A test that wants the written forms passes Options() instead.
  options.written_forms = false;
  return options;
}

// `text` with its bytes outside printable ASCII escaped, for messages.
std::string Escaped(std::string_view text) {
  std::string out;
  // The unsigned type matters: as a negative char, byte 0xFF would pass to %02X as a sign-extended
  // int and print as FFFFFFFF, which no longer fits in the buffer.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// What holds for any reading of any source: the parts cover the spoken
// text and, in order and without gaps, the whole source; verbatim parts are
// the source's own bytes; the spoken text is UTF-8.
void ExpectWellMapped(std::string_view source, const SpokenText& spoken) {
  SCOPED_TRACE(testing::Message() << "source: \"" << Escaped(source) << "\"");
  // Two cursors, one in each text. A part has to begin exactly where the one before it ended on
  // both sides, which rules out gaps, overlaps and reordering in one pass.
  size_t spoken_at = 0, source_at = 0;
  for (const SpokenText::Part& part : spoken.parts()) {
    ASSERT_EQ(part.spoken_begin, spoken_at);
    ASSERT_EQ(part.source_begin, source_at);
    // Equality is allowed on both sides: dropped markup has an empty spoken range, and an added
    // full stop has an empty source range.
    ASSERT_LE(part.spoken_begin, part.spoken_end);
    ASSERT_LE(part.source_begin, part.source_end);
    ASSERT_LE(part.source_end, source.size());
    if (part.verbatim) {
      EXPECT_EQ(spoken.text().substr(part.spoken_begin, part.spoken_end - part.spoken_begin),
                source.substr(part.source_begin, part.source_end - part.source_begin));
    }
    spoken_at = part.spoken_end;
    source_at = part.source_end;
  }
  // The loop proves that the parts adjoin, not that they reach the end. Without these two checks,
  // a reading that lost its tail, or one with no parts at all, would pass.
  EXPECT_EQ(spoken_at, spoken.text().size());
  EXPECT_EQ(source_at, source.size());
  const std::string& text = spoken.text();
  // With a null buffer of size 0, utf8proc writes nothing and returns the length it would need, or
  // a negative error code for invalid UTF-8. Zero is therefore a pass, as for an empty text.
  EXPECT_GE(utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                               static_cast<utf8proc_ssize_t>(text.size()), nullptr, 0, UTF8PROC_STABLE),
            0)
      << "not UTF-8: " << Escaped(text);
}

// Markup only by default, through With(), unlike the streaming helpers below, whose default
// options leave the written forms on.
void ExpectReads(const std::vector<Case>& cases, const Options& options = With()) {
  for (const Case& test : cases) {
    const SpokenText spoken = ReadScreenText(test.source, options);
    EXPECT_EQ(spoken.text(), test.spoken) << "source: \"" << test.source << "\"";
    ExpectWellMapped(test.source, spoken);
  }
}

// The text read in `pieces`, as a caller joins what the reader settles.
SpokenText ReadInPieces(const std::vector<std::string_view>& pieces, const Options& options = {}) {
  ScreenTextReader reader(options);
  SpokenText whole;
  for (std::string_view piece : pieces) AppendSettled(reader.Feed(piece), whole);
  // Finish has to come after the last piece: it gives up what Feed was still holding, such as a
  // last word that might have gone on.
  AppendSettled(reader.Finish(), whole);
  return whole;
}

// The pieces, joined in order, must equal `source`, or the comparison means nothing. The ASSERTs
// return from this helper alone; a caller that loops goes on unless it checks HasFatalFailure
// itself.
void ExpectSameInPieces(std::string_view source, const std::vector<std::string_view>& pieces,
                        const Options& options = {}) {
  const SpokenText whole = ReadScreenText(source, options);
  const SpokenText pieced = ReadInPieces(pieces, options);
  std::string trace;
  for (std::string_view piece : pieces) trace += "[" + std::string(piece) + "]";
  // The text is compared before the parts, so that a difference in wording is reported as such and
  // not as a list of offsets. The trace shows where the cuts were.
  ASSERT_EQ(pieced.text(), whole.text()) << trace;
  ASSERT_EQ(pieced.parts(), whole.parts()) << trace;
}

TEST(ScreenText, ReadsEmphasisWithoutItsSymbols) {
  ExpectReads({
      {"**Note:** see", "Note: see"},
      {"*x* and _y_", "x and y"},
      {"__bold__ ~~gone~~", "bold gone"},
      {"***both***", "both"},
      {"**a *b* c**", "a b c"},
      {"(*aside*)", "(aside)"},
      // Not emphasis: spaced, within a word, unclosed, across lines, escaped.
      {"2 * 3 * 4", "2 * 3 * 4"},
      {"snake_case_name", "snake_case_name"},
      {"a*b", "a*b"},
      {"a*b*c", "a*b*c"},
      {"x ** y", "x ** y"},
      {"**never closed", "**never closed"},
      {"~5 minutes", "~5 minutes"},
      {"**bo\nld**", "**bo\nld**"},
      {"\\*not\\*", "*not*"},
      {"a **** b", "a **** b"},
  });
}

TEST(ScreenText, ReadsBlocksAsSentences) {
  // The full stop goes after the last word, not at the end of the line: "- item  \r\n" becomes
  // "item.  \r\n". A closing quote is looked through, so "Install." in quotes gets no second stop,
  // while "(optional)" does get one. An empty item gets none. Line breaks survive even where the
  // whole line is dropped, as with rules and the "===" line.
  ExpectReads({
      {"# Title", "Title."},
      {"## Done!\nText", "Done!\nText"},
      {"### Step 1: \"Install.\"", "Step 1: \"Install.\""},
      {"#### (optional)", "(optional)."},
      {"## Title ##\n- item  \r\n", "Title.\nitem.  \r\n"},
      {"- apples\n- pears.", "apples.\npears."},
      {"1. one\n2) two", "one.\ntwo."},
      {"* **Bold** item\n+ plain", "Bold item.\nplain."},
      {"- [ ] task\n- [x] done", "task.\ndone."},
      {"-\n- ", "\n"},
      {"> quoted\n> > deep", "quoted\ndeep"},
      {"> # In a quote", "In a quote."},
      {"Text\n\n---\n***\n* * *\nafter", "Text\n\n\n\n\nafter"},
      {"Title\n===\nText", "Title\n\nText"},
      {"  - nested\n    - deeper", "  nested.\n    deeper."},
      // Not blocks.
      {"#hashtag and C# code", "#hashtag and C# code"},
      {"-1 is negative", "-1 is negative"},
      {"2024. A year", "2024. A year"},
      {"1.5 litres", "1.5 litres"},
      {"*not a list*", "not a list"},
      {"a > b", "a > b"},
      {"\\# not a heading", "# not a heading"},
  });
}

TEST(ScreenText, AnnouncesSkipsOrReadsCodeBlocksAndTables) {
  // The announcement takes the place of the block's first line, and the line breaks stay: a fence
  // of three lines gives the sentence and three breaks. The indented block has a blank line in its
  // middle and is still announced once. After a list item, or straight after a line of text, an
  // indented line is not code.
  const std::vector<Case> announced = {
      {"Intro:\n```python\nx = 1\n```\nDone.", "Intro:\nHere is a code block.\n\n\nDone."},
      {"~~~\ncode\n~~~~\nDone", "Here is a code block.\n\n\nDone"},
      {"```\nnever closed\n# not a heading", "Here is a code block.\n\n"},
      {"Text\n\n    code line\n\n    more\n\nAfter", "Text\n\nHere is a code block.\n\n\n\nAfter"},
      {"| a | b |\n|---|:-:|\n| 1 | 2 |\nAfter", "Here is a table.\n\n\nAfter"},
      // Not code blocks or tables.
      {"Text\n    continued", "Text\n    continued"},
      {"- item\n\n    more of it", "item.\n\n    more of it"},
      {"```inline```", "inline"},
      {"| a pipe, no table", "| a pipe, no table"},
  };
  ExpectReads(announced);
  // The same sources without the sentence: the count of line breaks does not change, so three
  // block lines after "Intro:" leave one break of its own plus three.
  std::vector<Case> skipped = {
      {"Intro:\n```python\nx = 1\n```\nDone.", "Intro:\n\n\n\nDone."},
      {"Text\n\n    code line\n\n    more\n\nAfter", "Text\n\n\n\n\n\nAfter"},
      {"| a | b |\n|---|:-:|\n| 1 | 2 |\nAfter", "\n\n\nAfter"},
  };
  ExpectReads(skipped, With(Blocks::kSkip, Blocks::kSkip));
  // Fence lines, the language name and the delimiter row leave just their line breaks. Cells keep
  // their leading spaces and have their own markup read, so "|  1|**2** |" gives "  1,2."; the
  // cell "y." already ends its sentence and gets no second stop.
  ExpectReads(
      {
          {"Intro:\n```python\nx = my_var.attr\n```\nDone.", "Intro:\n\nx = my var dot attr\n\nDone."},
          {"Text\n\n    std::move(x)", "Text\n\n    std move(x)"},
          {"| a | b |\n|---|:-:|\n|  1|**2** |\nAfter", " a , b.\n\n  1,2.\nAfter"},
          {"|x|y.|\n|--|--|", "x,y.\n"},
      },
      With(Blocks::kRead, Blocks::kRead));
  // Each setting on its own.
  ExpectReads({{"```\nx\n```\n| a |\n|---|", "\n\n\nHere is a table.\n"}}, With(Blocks::kSkip, Blocks::kAnnounce));
  // A fence directly followed by a table, with the two settings unequal in both directions, shows
  // up any mix-up between them.
  ExpectReads({{"```\nx\n```\n| a |\n|---|", "Here is a code block.\n\n\n\n"}}, With(Blocks::kAnnounce, Blocks::kSkip));
}

TEST(ScreenText, ReadsLinksCodeAndHtmlByTheirWords) {
  // Brackets nest in a link's text and parentheses in its target, but the "(" must follow the "]"
  // at once, so "[x] (y)" stays. In inline code the point of "1.2" is kept while that of
  // "snake_case.name" becomes "dot". An entity without its semicolon, or the unlisted "&eacute;",
  // is passed on as written.
  ExpectReads({
      {"[the docs](https://example.com/docs) now", "the docs now"},
      {"[**bold** link](u \"title\")", "bold link"},
      {"![a cat](cat.png) and ![](x.png)", "a cat and "},
      {"[a [nested] b](u(1))", "a [nested] b"},
      {"[1] and [x] (y)", "[1] and [x] (y)"},
      {"`git commit -m fix`", "git commit -m fix"},
      {"`snake_case.name()` and `std::vector`", "snake case dot name() and std vector"},
      {"`pip install foo==1.2`", "pip install foo==1.2"},
      {"`a` and `b", "a and `b"},
      {"a <b>bold</b><br/> c", "a bold c"},
      {"x <!-- note --> y", "x  y"},
      {"a < b and c<d", "a < b and c<d"},
      {"Tom &amp; Jerry &lt;3 &#39;s &#x263A; &eacute;x &amp", "Tom & Jerry <3 's \u263A &eacute;x &amp"},
      {"line\\\nnext and C:\\path", "line\nnext and C:\\path"},
  });
}

TEST(ScreenText, ReadsAddressesByWords) {
  ExpectReads({
      {"see https://example.com/docs_v2 now", "see example dot com slash docs v2 now"},
      {"https://www.example.com/a-b/c.html?x=1#top.", "example dot com slash a b slash c html."},
      {"(http://example.com/wiki/Foo_(bar))", "(example dot com slash wiki slash Foo bar)"},
      {"https://my-site.example.com:8080/", "my dash site dot example dot com"},
      {"**https://example.com/a**", "example dot com slash a"},
      {"[https://example.com](https://example.com)", "example dot com"},
      {"<https://example.com/a%20b>", "example dot com slash a b"},
      {"Go to www.example.org, then", "Go to example dot org, then"},
      {"mail jane.doe@example.org.", "mail jane dot doe at example dot org."},
      {"<mailto:first_last+tag@mail.example.com>", "first underscore last plus tag at mail dot example dot com"},
      // Not addresses.
      {"http:// and https://", "http:// and https://"},
      {"docs.example.com or a@b or @handle", "docs.example.com or a@b or @handle"},
  });
}

TEST(ScreenText, DropsOrNamesEmoji) {
  const std::string_view text =
      "Great job \U0001F600! \U0001F44D\U0001F3FD ok\U0001F680go \u2764\uFE0F "
      "\U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F1FA\U0001F1F8 \U0001FAE0 20\u00B0C \u00A9";
  // Spaces around a dropped emoji are not merged: four emoji between "go" and "20" leave five
  // spaces, and "ok" and "go" run together.
  ExpectReads({{text, "Great job !  okgo     20\u00B0C \u00A9"}});
  // A name is set off by spaces where it would touch a word, as in "ok rocket go", but not before
  // "!". The family, the flag and U+1FAE0 are dropped even here, which leaves four spaces after
  // "heart".
  ExpectReads({{text, "Great job grinning face! thumbs up sign ok rocket go heavy black heart    20\u00B0C \u00A9"}},
              With(Blocks::kAnnounce, Blocks::kAnnounce, Options::Emoji::kName));
}

// Prose between markup has its written forms read; markup, addresses and
// code are not prose.
TEST(ScreenText, ReadsWrittenFormsInProseOnly) {
  // Forms are read inside emphasis too ("*3 pm*"), and the list number is dropped as a marker
  // before it could be read as a number. The digits in "-j2" and "/v2/10" stay digits.
  ExpectReads(
      {
          {"**Total:** $1,234.56", "Total: one thousand two hundred thirty-four dollars and fifty-six cents"},
          {"1. Pay $5 by *3 pm*", "Pay five dollars by three P M."},
          {"## 2026 plans", "twenty twenty-six plans."},
          {"Run `make -j2` at 20\u00B0C", "Run make -j2 at twenty degrees Celsius"},
          {"See https://example.com/v2/10", "See example dot com slash v2 slash 10"},
      },
      Options());
}

TEST(ScreenText, MapsWhatIsSpokenBackToItsSource) {
  using Part = SpokenText::Part;
  const SpokenText note = ReadScreenText("**Note:** hi");
  // The numbers are the spoken range, then the source range. The two "**" are parts with empty
  // speech, {0, 0} and {5, 5}, so that the source is covered without gaps.
  EXPECT_EQ(note.parts(),
            (std::vector<Part>{{0, 0, 0, 2, false}, {0, 5, 2, 7, true}, {5, 5, 7, 9, false}, {5, 8, 9, 12, true}}));
  // The markers touch the asked range at both ends but say nothing, so they are left out: the
  // answer is bytes 2 to 7, "Note:" alone.
  EXPECT_EQ(note.SourceOf(0, 5), (std::pair<size_t, size_t>{2, 7}));

  //                  0         1         2         3         4         5
  //                  0123456789012345678901234567890123456789012345678901234
  const auto source = "- [Read](x.md) https://example.com/a_b `c_d`\n";
  const SpokenText item = ReadScreenText(source);
  ASSERT_EQ(item.text(), "Read example dot com slash a b c d.\n");
  struct Word {
    std::string_view word;
    std::pair<size_t, size_t> source;
  };
  for (const Word& test : {
           Word{"Read", {3, 7}},   // the link's text
           Word{"com", {15, 38}},  // within an address: all of it
           Word{"c", {40, 41}},    // inline code, by its bytes
           Word{"d", {42, 43}},
       }) {
    // The last match is wanted: "c" also occurs in "com" and "d" in "Read", and the inline code
    // comes at the end.
    const size_t at = item.text().rfind(test.word);
    EXPECT_EQ(item.SourceOf(at, at + test.word.size()), test.source) << test.word;
  }
  // The full stop stands for nothing of the source: it is at the line's end.
  const size_t stop = item.text().find('.');
  EXPECT_EQ(item.SourceOf(stop, stop + 1), (std::pair<size_t, size_t>{44, 44}));
}

// Texts that use every construct, for the streaming property.
const std::vector<std::string_view>& StreamTexts() {
  // The order matters: the test of three pieces picks texts 0 and 3 by index. The last text holds
  // a cut-off UTF-8 character and a stray 0xFF, so dropped bytes are split across pieces as well.
  static const std::vector<std::string_view> texts = {
      "**Note:** see https://example.com/docs_v2 \U0001F600 now.",
      "# Plan\n\n1. Run `make -j2` *first*\n2. Mail jane.doe@example.org\n> [docs](u) &amp; more\n",
      "Intro:\n```sh\nls -l\n```\n| a | b |\n|---|---|\n| 1 | 2 |\n\n    code\nend ~~old~~ __new__",
      "\U0001F44D\U0001F3FD ok \U0001F468\u200D\U0001F469 <b>x</b> <!-- c --> a*b 2 * 3 \\*x\\* ***y***",
      "- [ ] task ##\n## Title ##\n---\n<https://x.org/a> ![alt](i.png) &#x263A; \xE2\x82 \xFF end",
  };
  return texts;
}

TEST(ScreenTextReader, GivesTheSameReadingForAnySplit) {
  for (const Options& options :
       {Options{}, With(Blocks::kSkip, Blocks::kSkip, Options::Emoji::kName), With(Blocks::kRead, Blocks::kRead)}) {
    for (std::string_view text : StreamTexts()) {
      // Both ends are included, so an empty first piece and an empty last piece are tried too.
      for (size_t i = 0; i <= text.size(); ++i) {
        ExpectSameInPieces(text, {text.substr(0, i), text.substr(i)}, options);
      }
      // Byte by byte.
      std::vector<std::string_view> bytes;
      for (size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
      ExpectSameInPieces(text, bytes, options);
    }
  }
  // Three pieces, every pair of cuts, on the shorter texts.
  for (std::string_view text : {StreamTexts()[0], StreamTexts()[3]}) {
    for (size_t i = 0; i <= text.size(); ++i) {
      // Starting at i gives an empty middle piece as well. The number of pairs grows with the
      // square of the length, and each pair reads the text twice.
      for (size_t j = i; j <= text.size(); ++j) {
        ExpectSameInPieces(text, {text.substr(0, i), text.substr(i, j - i), text.substr(j)});
      }
    }
  }
}

TEST(ScreenTextReader, SettlesTextAsSoonAsMoreCannotChangeIt) {
  ScreenTextReader reader;
  // "is" is held back because the next piece could lengthen the word; the space before it is
  // already settled.
  EXPECT_EQ(reader.Feed("Hello world, this is").text(), "Hello world, this ");
  EXPECT_EQ(reader.Feed(" **bo").text(), "is ");       // the opener waits for its closer
  EXPECT_EQ(reader.Feed("ld** now").text(), "bold ");  // "now" may go on
  EXPECT_EQ(reader.Finish().text(), "now");
  EXPECT_EQ(reader.Feed("more").text(), "");
  EXPECT_EQ(reader.Finish().text(), "");
}

TEST(ScreenTextReader, HoldsAnUnclosedConstructOnlyWithinItsBound) {
  // An opener never closed on a long line: read as it stands after 2 KiB.
  {
    ScreenTextReader reader;
    // 3002 bytes with neither a space nor a line break, so nothing but the 2 KiB bound can release
    // them. The rest may still be held, hence "at least 2048" below.
    const std::string line = "**" + std::string(3000, 'a');
    const SpokenText settled = reader.Feed(line);
    EXPECT_GE(settled.text().size(), 2048u);
    EXPECT_EQ(settled.text().substr(0, 3), "**a");
  }
  // A fence never closed: its lines are dropped as they arrive.
  {
    ScreenTextReader reader;
    SpokenText whole;
    std::string fed = "```\n";
    AppendSettled(reader.Feed(fed), whole);
    for (int i = 0; i < 100; ++i) {
      const std::string line = "line " + std::to_string(i) + "\n";
      fed += line;
      AppendSettled(reader.Feed(line), whole);
      ASSERT_FALSE(whole.parts().empty());
      // Checked after each line: the map must reach the last byte fed, which shows that nothing of
      // the block is waiting for a closing fence.
      EXPECT_EQ(whole.parts().back().source_end, fed.size());
    }
    // 101 line breaks: one from the fence line and 100 from the lines under it.
    EXPECT_EQ(whole.text(), "Here is a code block." + std::string(101, '\n'));
  }
  // A very long line in a code block is dropped in pieces, not held.
  {
    ScreenTextReader reader;
    const SpokenText settled = reader.Feed("```\n" + std::string(5000, 'x'));
    ASSERT_FALSE(settled.parts().empty());
    // The 4 is the fence line with its break. Of the 5000 bytes after it, at least 4096 must be
    // settled though their line has not ended.
    EXPECT_GE(settled.parts().back().source_end, 4 + 4096u);
  }
}

TEST(ScreenTextReader, AnyBytesInAnyPiecesReadTheSameAndMapWell) {
  // The seed is fixed and the standard defines this generator's output, so each run tries the same
  // texts and a failure can be repeated.
  std::mt19937 random(7);
  const std::vector<std::string> alphabet = {"*",
                                             "_",
                                             "~",
                                             "`",
                                             "[",
                                             "]",
                                             "(",
                                             ")",
                                             "!",
                                             "<",
                                             ">",
                                             "&",
                                             ";",
                                             "#",
                                             "\\",
                                             "|",
                                             "-",
                                             "+",
                                             ".",
                                             ":",
                                             "/",
                                             "@",
                                             " ",
                                             "\n",
                                             "a",
                                             "b",
                                             "1",
                                             "x",
                                             "http://",
                                             "www.",
                                             "&amp;",
                                             "```",
                                             "\xF0\x9F\x98\x80",
                                             "\xEF\xB8\x8F",
                                             "\xE2\x80\x8D",
                                             "\xC3\xA9",
                                             "\xFF",
                                             "\xE2\x82",
                                             "\t",
                                             "> ",
                                             "- ",
                                             "1. ",
                                             "|---|",
                                             "    "};
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    // 0 to 39 tokens; with 0, the empty text is tested.
    const int tokens = static_cast<int>(random() % 40);
    for (int i = 0; i < tokens; ++i) {
      // About one token in eight is a raw byte of any value, NUL included.
      if (random() % 8 == 0) {
        text += static_cast<char>(random() % 256);
      } else {
        text += alphabet[random() % alphabet.size()];
      }
    }
    const Blocks blocks[] = {Blocks::kAnnounce, Blocks::kSkip, Blocks::kRead};
    const Options options =
        With(blocks[random() % 3], blocks[random() % 3], random() % 2 ? Options::Emoji::kName : Options::Emoji::kDrop);
    ExpectWellMapped(text, ReadScreenText(text, options));
    std::vector<std::string_view> pieces;
    for (size_t at = 0; at < text.size();) {
      // Pieces of 0 to 5 bytes. A zero adds an empty piece and leaves `at` where it was, so the
      // loop just draws again. The pieces are views into `text`, which must not change until they
      // have been compared.
      const size_t n = std::min<size_t>(text.size() - at, random() % 6);
      pieces.push_back(std::string_view(text).substr(at, n));
      at += n;
    }
    ExpectSameInPieces(text, pieces, options);
    // An ASSERT in a helper ends that helper, not this test; without this line the remaining
    // rounds would run on and bury the first failure.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tts_server
