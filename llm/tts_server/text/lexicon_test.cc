/*
 * Exercises the pronunciation lexicon from text to spoken result: the line format and the PLS XML
 * format are parsed and their entries or exact errors compared, then lexicons are applied to text
 * and the rewritten words checked. Most checks run on strings in memory through MustParse, which
 * turns contents into a lexicon, and Verbatim, which turns plain text into the input Apply takes.
 * One test goes further and checks how each stretch of the result maps back to source bytes. The
 * last group works on real files in a temporary directory, because merging, change detection and
 * reloading depend on paths and file metadata. The final test reads from two threads while a third
 * party, the test's own thread, keeps reloading.
 */
#include "llm/tts_server/text/lexicon.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tts_server {
namespace {

using Entry = Lexicon::Entry;
using Kind = Lexicon::Kind;

// A parse failure is recorded without stopping the test, and the caller still gets a usable
// lexicon, that of empty contents. The recursion relies on empty contents parsing successfully.
std::shared_ptr<const Lexicon> MustParse(std::string_view contents, std::string_view name = "t.lex") {
  auto lexicon = Lexicon::Parse(contents, name);
  EXPECT_TRUE(lexicon.ok()) << lexicon.error().text();
  return lexicon.ok() ? *lexicon : MustParse("");
}

// The text is placed at source offset 0, so spoken and source offsets are the same in what Apply
// receives.
SpokenText Verbatim(std::string_view text) {
  SpokenText spoken;
  spoken.AppendVerbatim(text, 0);
  return spoken;
}

TEST(LexiconLineFormat, ParsesEntriesFlagsAndPhonemes) {
  const auto lexicon = MustParse(
      "\xEF\xBB\xBF# how names are said\n"
      "\n"
      "  colonel   =   kernel  \r\n"
      "New   York = noo york\n"
      "Zürich = / ˈtsyːrɪç /\n"
      "case: NASA = nassa\n"
      "nasa = nah sah\n"  // not the same key as the case-sensitive one
      "C# = see sharp\n"
      "a = b = c\n");
  // Entry's equality covers each field, so this pins file, line and kind as well as the text. The
  // run of spaces inside "New   York" survives while the blanks around keys, replacements and IPA
  // go. "a = b = c" splits at its first '=', giving the replacement "b = c".
  EXPECT_EQ(lexicon->entries(), (std::vector<Entry>{
                                    {"t.lex", 3, "colonel", "kernel", Kind::kRespelling, false},
                                    {"t.lex", 4, "New   York", "noo york", Kind::kRespelling, false},
                                    {"t.lex", 5, "Zürich", "ˈtsyːrɪç", Kind::kPhonemes, false},
                                    {"t.lex", 6, "NASA", "nassa", Kind::kRespelling, true},
                                    {"t.lex", 7, "nasa", "nah sah", Kind::kRespelling, false},
                                    {"t.lex", 8, "C#", "see sharp", Kind::kRespelling, false},
                                    {"t.lex", 9, "a", "b = c", Kind::kRespelling, false},
                                }));
}

TEST(LexiconLineFormat, RefusesBadLinesWithTheirLine) {
  struct Case {
    std::string contents, error;
  };
  for (const Case& test : {
           Case{"cat", "lexicon /etc/x.lex line 1: expected 'word = respelling'"},
           Case{"# fine\n\ncat = kitty\n = kitty", "lexicon /etc/x.lex line 4: expected 'word = respelling'"},
           Case{"cat =   ", "lexicon /etc/x.lex line 1: expected 'word = respelling'"},
           Case{"bold: cat = kitty", "lexicon /etc/x.lex line 1: unknown flag 'bold:'"},
           Case{"cat = /kæt", "lexicon /etc/x.lex line 1: expected 'word = /ipa/': no closing '/'"},
           Case{"cat = /", "lexicon /etc/x.lex line 1: expected 'word = /ipa/': no closing '/'"},
           Case{"cat = /  /", "lexicon /etc/x.lex line 1: no IPA between the slashes"},
           Case{"dog = hound\ncat = a\r\n\nCAT = b", "lexicon /etc/x.lex line 4: 'CAT' is already defined at line 2"},
           Case{"case: US = you ess\ncase: US = us", "lexicon /etc/x.lex line 2: 'US' is already defined at line 1"},
           Case{"new york = a\nNew  York = b", "lexicon /etc/x.lex line 2: 'New  York' is already defined at line 1"},
           Case{"ok = fine\ncaf\xC3 = x", "lexicon /etc/x.lex line 2: not valid UTF-8"},
       }) {
    SCOPED_TRACE(test.contents);
    auto lexicon = Lexicon::Parse(test.contents, "/etc/x.lex");
    ASSERT_FALSE(lexicon.ok());
    EXPECT_EQ(lexicon.error().text(), test.error);
  }
}

constexpr char kPlsHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<lexicon version=\"1.0\" xmlns=\"http://www.w3.org/2005/01/pronunciation-lexicon\"\n"
    "         alphabet=\"ipa\" xml:lang=\"en-US\">\n";

TEST(LexiconPls, ParsesLexemes) {
  const auto lexicon = MustParse(std::string(kPlsHead) +
                                     "  <meta name=\"author\" content=\"ops\"/>\n"       // line 4
                                     "  <lexeme>\n"                                      // 5
                                     "    <grapheme>Newton</grapheme>\n"                 // 6
                                     "    <grapheme> Isaac  Newton </grapheme>\n"        // 7
                                     "    <phoneme>ˈnjuːtən</phoneme>\n"                 // 8
                                     "    <example>Newton's laws</example>\n"            // 9
                                     "  </lexeme>\n"                                     // 10
                                     "  <lexeme>\n"                                      // 11
                                     "    <grapheme>W3C</grapheme>\n"                    // 12
                                     "    <alias>World Wide Web Consortium</alias>\n"    // 13
                                     "    <phoneme prefer=\"true\">dʌbəlju</phoneme>\n"  // 14
                                     "  </lexeme>\n"
                                     "  <lexeme><grapheme>R&amp;D</grapheme><alias>research and development</alias>"
                                     "</lexeme>\n"  // 16
                                     "</lexicon>\n",
                                 "names.pls");
  // A lexeme with two graphemes yields two entries, each with its own grapheme's line and the
  // shared pronunciation. For "W3C" the phoneme marked prefer="true" wins over the alias that
  // comes before it. The reference in "R&amp;D" is decoded before the key is stored.
  EXPECT_EQ(lexicon->entries(), (std::vector<Entry>{
                                    {"names.pls", 6, "Newton", "ˈnjuːtən", Kind::kPhonemes, false},
                                    {"names.pls", 7, "Isaac  Newton", "ˈnjuːtən", Kind::kPhonemes, false},
                                    {"names.pls", 12, "W3C", "dʌbəlju", Kind::kPhonemes, false},
                                    {"names.pls", 16, "R&D", "research and development", Kind::kRespelling, false},
                                }));
  // Without the declaration or the namespace, by the root element alone.
  EXPECT_EQ(MustParse("<lexicon alphabet='ipa'><lexeme><grapheme>a</grapheme><alias>b</alias></lexeme></lexicon>")
                ->entries()
                .size(),
            1u);
}

TEST(LexiconPls, RefusesBadDocumentsQuietly) {
  struct Case {
    std::string contents, error;
  };
  const std::string head = kPlsHead;
  // Each entity ten of the one before: 10^25 letters if expanded.
  std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE lexicon [\n <!ENTITY a \"aaaaaaaaaa\">\n";
  // Each pass defines one entity as ten references to the previous letter's, so 'b' becomes "&a;"
  // ten times over, and so on up to 'z'. The cast is needed because c - 1 is an int, which cannot
  // be appended to a string as a character.
  for (char c = 'b'; c <= 'z'; ++c) {
    std::string tens;
    for (int i = 0; i < 10; ++i) tens += std::string("&") + static_cast<char>(c - 1) + ";";
    bomb += std::string(" <!ENTITY ") + c + " \"" + tens + "\">\n";
  }
  // The root element itself is an acceptable lexicon whose alias uses the outermost entity, so the
  // expected error can only come from refusing the DOCTYPE, not from the content after it.
  bomb += "]>\n<lexicon alphabet=\"ipa\"><lexeme><grapheme>x</grapheme><alias>&z;</alias></lexeme></lexicon>\n";
  for (const Case& test : {
           Case{head + "<lexeme>\n<grapheme>a</grapheme>\n</lexicon>", "lexicon bad.pls line 6: "},
           Case{bomb, "lexicon bad.pls line 2: a DOCTYPE is not allowed"},
           Case{"<?xml version=\"1.0\"?>\n<!DOCTYPE lexicon SYSTEM \"file:///etc/passwd\">\n<lexicon/>",
                "lexicon bad.pls line 2: a DOCTYPE is not allowed"},
           Case{"<?xml version=\"1.0\"?>\n\n<pronunciations/>",
                "lexicon bad.pls line 3: expected a PLS <lexicon>, found <pronunciations>"},
           Case{"<lexicon alphabet='ipa' xmlns='urn:other'/>",
                "lexicon bad.pls line 1: expected a PLS <lexicon>, found <lexicon xmlns=\"urn:other\">"},
           Case{"<?xml version=\"1.0\"?>\n<lexicon alphabet=\"x-sampa\"/>",
                "lexicon bad.pls line 2: alphabet 'x-sampa' is not supported (only ipa)"},
           Case{head + "<lexeme><grapheme>a</grapheme>\n<phoneme alphabet=\"x-sampa\">a</phoneme></lexeme></lexicon>",
                "lexicon bad.pls line 5: alphabet 'x-sampa' is not supported (only ipa)"},
           Case{"<lexicon>\n<lexeme><grapheme>a</grapheme><phoneme>a</phoneme></lexeme></lexicon>",
                "lexicon bad.pls line 2: <phoneme> without an alphabet (only ipa is supported)"},
           Case{head + "\n<lexeme><alias>b</alias></lexeme></lexicon>",
                "lexicon bad.pls line 5: <lexeme> without a <grapheme>"},
           Case{head + "<lexeme><grapheme>a</grapheme></lexeme></lexicon>",
                "lexicon bad.pls line 4: <lexeme> without a <phoneme> or <alias>"},
           Case{head + "<lexeme><grapheme> </grapheme><alias>b</alias></lexeme></lexicon>",
                "lexicon bad.pls line 4: empty <grapheme>"},
           Case{head + "<lexeme><grapheme>a</grapheme><alias/></lexeme></lexicon>",
                "lexicon bad.pls line 4: empty <alias>"},
           Case{head + "<lexeme><grapheme>a</grapheme><sound>b</sound></lexeme></lexicon>",
                "lexicon bad.pls line 4: unexpected <sound> in <lexeme>"},
           Case{head + "<lexeme><grapheme>Cat</grapheme><alias>b</alias></lexeme>\n"
                       "<lexeme><grapheme>cat</grapheme><alias>c</alias></lexeme></lexicon>",
                "lexicon bad.pls line 5: 'cat' is already defined at line 4"},
       }) {
    SCOPED_TRACE(test.contents);
    // Parse must report faults through its result and print nothing. The capture is ended before
    // the ASSERT below, which may return from the test, so it is not left running.
    testing::internal::CaptureStderr();
    auto lexicon = Lexicon::Parse(test.contents, "bad.pls");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(lexicon.ok());
    // Only the beginning is compared, since one case above stops after the line number. The full
    // text is printed on a mismatch.
    EXPECT_TRUE(lexicon.error().text().starts_with(test.error)) << lexicon.error().text();
  }
}

TEST(LexiconApply, MatchesWholeWordsAndPhrases) {
  // The keys overlap on purpose: "new", "new york" and "new york city" compete at one place, "us"
  // exists under both case rules while "NASA" has only the case-sensitive one, and the replacement
  // of "dog" is itself a key.
  const auto lexicon = MustParse(
      "cat = kitty\n"
      "new = nu\n"
      "new york = noo york\n"
      "new york city = big apple\n"
      "case: NASA = nassa\n"
      "us = uss\n"
      "case: US = you ess\n"
      "Zürich = Tsurich\n"
      "straße = shtrahsseh\n"
      "C++ = see plus plus\n"
      "dog = cat\n"
      "don't = do not\n");
  struct Case {
    std::string in, out;
  };
  // In "new yorker" the phrase fails because a letter follows "york", so the shorter key "new" is
  // used and "yorker" stays. "Us" falls back to the folded "us", but "Nasa" has no folded entry
  // and passes through. "C++" ends in punctuation, so no word boundary is required after it and
  // "c++x" becomes "see plus plusx". "STRASSE" matches "straße" because case folding turns ß into
  // ss. White space outside a match is kept, hence the two spaces before "cities".
  for (const Case& test : {
           Case{"cat", "kitty"},
           Case{"", ""},
           Case{"Cat, cat. CAT!", "kitty, kitty. kitty!"},
           Case{"(cat)\"cat\"—cat…", "(kitty)\"kitty\"—kitty…"},
           Case{"category bobcat cats cat's 2cat", "category bobcat cats cat's 2cat"},
           Case{"a new  york\tNEW\n York", "a noo york\tnoo york"},
           Case{"new york city; new yorker, new  york  cities", "big apple; nu yorker, noo york  cities"},
           Case{"NASA nasa Nasa", "nassa nasa Nasa"},
           Case{"US us Us", "you ess uss uss"},
           Case{"zürich ZÜRICH Zu\u0308rich Zürichsee", "Tsurich Tsurich Tsurich Zürichsee"},
           Case{"STRASSE Straße", "shtrahsseh shtrahsseh"},
           Case{"C++ and c++x", "see plus plus and see plus plusx"},
           Case{"dog", "cat"},  // never matched again inside a replacement
           Case{"don't don’t don", "do not do not don"},
       }) {
    SCOPED_TRACE(test.in);
    const Lexicon::Applied applied = lexicon->Apply(Verbatim(test.in));
    EXPECT_EQ(applied.spoken.text(), test.out);
    EXPECT_TRUE(applied.phonemes.empty());
  }
}

// "**Cat** sat on the $5 mat, New **York**": markup read as nothing and an
// amount already read out.
SpokenText Marked() {
  // The numbers passed in are source offsets, those in the comments are spoken offsets, and they
  // drift apart: "$5" starts at source 19 but spoken 15, as four bytes of markup are silent, and
  // ends at source 21 but spoken 27. Each part must start where the previous one's source ended.
  SpokenText spoken;
  spoken.AppendReading("", 0, 2);                // "**"
  spoken.AppendVerbatim("Cat", 2);               // [0, 3)
  spoken.AppendReading("", 5, 7);                // "**"
  spoken.AppendVerbatim(" sat on the ", 7);      // [3, 15)
  spoken.AppendReading("five dollars", 19, 21);  // "$5": [15, 27)
  spoken.AppendVerbatim(" mat, New ", 21);       // [27, 37)
  spoken.AppendReading("", 31, 33);              // "**"
  spoken.AppendVerbatim("York", 33);             // [37, 41)
  spoken.AppendReading("", 37, 39);              // "**"
  return spoken;
}

TEST(LexiconApply, ReadingsStandForTheirMatchedSource) {
  const auto lexicon = MustParse(
      "cat = kitty\n"
      "dollars = bucks\n"
      "mat = /mæt/\n"
      "new york = noo york\n");
  const Lexicon::Applied applied = lexicon->Apply(Marked());
  EXPECT_EQ(applied.spoken.text(), "kitty sat on the five bucks mat, noo york");
  using P = SpokenText::Part;
  // The numbers are the spoken range, then the source range, then whether the part is verbatim.
  // "dollars" matches inside the reading of "$5", which cannot be divided by source, so both "five
  // " and "bucks" point to all of 19 to 21. "New **York" takes in the markup between its words and
  // covers 27 to 37, while the closing "**" at 37 to 39 remains an empty part of its own.
  EXPECT_EQ(applied.spoken.parts(), (std::vector<P>{
                                        {0, 0, 0, 2, false},
                                        {0, 5, 2, 5, false},  // "kitty": "Cat"
                                        {5, 5, 5, 7, false},
                                        {5, 17, 7, 19, true},
                                        {17, 22, 19, 21, false},  // "five ": still "$5"
                                        {22, 27, 19, 21, false},  // "bucks": all of "$5"
                                        {27, 28, 21, 22, true},
                                        {28, 31, 22, 25, false},  // "mat", kept for its phonemes
                                        {31, 33, 25, 27, true},
                                        {33, 41, 27, 37, false},  // "noo york": "New **York"
                                        {41, 41, 37, 39, false},
                                    }));
  // The range refers to the rewritten text. "kitty" adds two bytes and "bucks" takes two away, so
  // here it happens to equal the position of "mat" in the input.
  EXPECT_EQ(applied.phonemes, (std::vector<Lexicon::Phonemes>{{28, 31, "mæt"}}));
  EXPECT_EQ(applied.spoken.SourceOf(0, 5), (std::pair<size_t, size_t>{2, 5}));
  // Inside a verbatim part offsets shift by a constant: spoken 5 is source 7, so 6 to 9 gives 8 to
  // 11.
  EXPECT_EQ(applied.spoken.SourceOf(6, 9), (std::pair<size_t, size_t>{8, 11}));  // "sat"

  // Nothing matched: the same parts.
  EXPECT_EQ(MustParse("zebra = zeebra")->Apply(Marked()).spoken.parts(), Marked().parts());
}

class LexiconFiles : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the generated name in place of the X's.
    char pattern[] = "/tmp/lexicon_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes `contents` to the file `name` in the directory; its path.
  std::string Write(const std::string& name, std::string_view contents) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so a Load or stat that follows sees the complete contents.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    return path;
  }

  std::string dir_;
};

TEST_F(LexiconFiles, LaterFilesWinForTheSameKey) {
  const std::string first = Write("first.lex", "cat = kitty\ndog = doggy\ncase: US = you ess\n");
  const std::string second = Write("second.pls",
                                   "<lexicon alphabet='ipa'>\n"
                                   "<lexeme><grapheme>CAT</grapheme><alias>moggy</alias></lexeme>\n"
                                   "<lexeme><grapheme>us</grapheme><alias>uss</alias></lexeme>\n"
                                   "</lexicon>");
  auto lexicon = Lexicon::Load({first, second});
  ASSERT_TRUE(lexicon.ok()) << lexicon.error().text();
  EXPECT_EQ((*lexicon)->Apply(Verbatim("cat dog US us")).spoken.text(), "moggy doggy you ess uss");
  // "CAT" replaces "cat" across the two formats because both are case-folded keys, and it stands
  // at the second file's place in the order. "US" and "us" fall under different case rules, so
  // both stay in effect.
  EXPECT_EQ((*lexicon)->entries(), (std::vector<Entry>{
                                       {first, 2, "dog", "doggy", Kind::kRespelling, false},
                                       {first, 3, "US", "you ess", Kind::kRespelling, true},
                                       {second, 2, "CAT", "moggy", Kind::kRespelling, false},
                                       {second, 3, "us", "uss", Kind::kRespelling, false},
                                   }));
  lexicon = Lexicon::Load({second, first});
  ASSERT_TRUE(lexicon.ok()) << lexicon.error().text();
  EXPECT_EQ((*lexicon)->Apply(Verbatim("cat dog")).spoken.text(), "kitty doggy");

  EXPECT_TRUE(Lexicon::Load({})->get()->entries().empty());
  // One unreadable file fails the whole load, even though the file before it is good.
  lexicon = Lexicon::Load({first, dir_ + "/missing.lex"});
  ASSERT_FALSE(lexicon.ok());
  EXPECT_EQ(lexicon.error().text(), "lexicon " + dir_ + "/missing.lex: no such file or directory");
}

TEST_F(LexiconFiles, ReloadKeepsThePreviousLexiconWhenAFileIsBad) {
  const std::string path = Write("names.lex", "cat = kitty\n");
  auto holder = LexiconHolder::Open({path});
  ASSERT_TRUE(holder.ok()) << holder.error().text();
  const std::shared_ptr<const Lexicon> first = (*holder)->Current();
  EXPECT_FALSE((*holder)->Changed());

  // The new contents differ in size (16 bytes against 12), so the change is noticed even if both
  // writes get the same modification time.
  Write("names.lex", "cat = kitty\ndog\n");
  EXPECT_TRUE((*holder)->Changed());
  EXPECT_EQ((*holder)->Reload().text(), "lexicon " + path + " line 2: expected 'word = respelling'");
  // Compares pointers: the very same lexicon object must still be in effect, not an equal one.
  EXPECT_EQ((*holder)->Current(), first);
  EXPECT_FALSE((*holder)->Changed());  // the bad file is reported once

  Write("names.lex", "cat = moggy\ndog = doggy\n");
  EXPECT_TRUE((*holder)->Changed());
  EXPECT_TRUE((*holder)->Reload().ok());
  EXPECT_FALSE((*holder)->Changed());
  EXPECT_EQ((*holder)->Current()->Apply(Verbatim("cat dog")).spoken.text(), "moggy doggy");
  EXPECT_EQ(first->Apply(Verbatim("cat dog")).spoken.text(), "kitty dog");  // held on to: unchanged

  // The same size, a new time; then gone.
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // Leaves the access time alone and sets the modification time about ten seconds back. This does
  // not hinge on clock resolution, and it shows that a file counts as changed when its time
  // differs, not only when it is newer.
  const timespec times[2] = {{0, UTIME_OMIT}, {info.st_mtim.tv_sec - 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_TRUE((*holder)->Changed());
  EXPECT_TRUE((*holder)->Reload().ok());
  std::filesystem::remove(path);
  EXPECT_TRUE((*holder)->Changed());
  // A file that has gone counts as a change, but reloading it fails, so the lexicon from the last
  // successful load goes on answering below.
  EXPECT_FALSE((*holder)->Reload().ok());
  EXPECT_EQ((*holder)->Current()->Apply(Verbatim("cat")).spoken.text(), "moggy");

  // Open has no earlier lexicon to fall back on, so the missing file makes it fail.
  EXPECT_FALSE(LexiconHolder::Open({path}).ok());
}

TEST_F(LexiconFiles, ReadersKeepWorkingWhileReloading) {
  const std::string path = Write("names.lex", "cat = kitty\n");
  auto holder = LexiconHolder::Open({path});
  ASSERT_TRUE(holder.ok()) << holder.error().text();
  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  std::atomic<int> wrong = 0;
  for (int i = 0; i < 2; ++i) {
    // The threads hold references to this function's locals, so they must be joined before it
    // returns. The checks made while they run are EXPECTs, which do not return early.
    readers.emplace_back([&] {
      while (!done) {
        // The pointer from Current() lives until the end of this statement, keeping its lexicon
        // alive through Apply even if a reload replaces it meanwhile.
        const std::string said = (*holder)->Current()->Apply(Verbatim("cat")).spoken.text();
        if (said != "kitty" && said != "moggy") ++wrong;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Writing and reloading take turns on this one thread, so Reload does not meet a half-written
    // file. Both contents have the same size, which does not matter here because Reload is called
    // without asking Changed.
    Write("names.lex", i % 2 ? "cat = kitty\n" : "cat = moggy\n");
    EXPECT_TRUE((*holder)->Reload().ok());
  }
  // Must come before the joins, as the readers loop until they see it.
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tts_server
