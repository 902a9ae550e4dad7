/*
 * Checks caption making from both ends: word timings go through GroupCues and FormatCaptions, and
 * file names through CaptionFormatForPath. Timed turns plain words and seconds into the byte
 * offsets GroupCues needs, so a case only has to list what was spoken and when. Both tests are
 * tables whose case is named in a scoped trace, so a failure tells which row broke. Expected files
 * are compared whole, which pins down blank lines, numbering and time punctuation as well as the
 * words.
 */
#include "llm/tts_live/captions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tts {
namespace {

// A word and its seconds; Timed adds the text offsets.
struct Spoken {
  std::string word;
  double start;
  double end;
};

// Times the words of `text` in order, each found after the one before, as a
// service reports them: offsets of the word alone, without its punctuation.
std::vector<TimedWord> Timed(const std::string& text, const std::vector<Spoken>& spoken) {
  // Searching on from the end of the last match keeps offsets in spoken order. In "Hello, world.
  // This is a test!" the word "is" must give 19 to 21; a search from the beginning would find it
  // inside "This" at 16.
  std::vector<TimedWord> words;
  size_t from = 0;
  for (const Spoken& s : spoken) {
    const size_t at = text.find(s.word, from);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_NE(at, std::string::npos) << s.word;
    from = at + s.word.size();
    words.push_back({s.word, static_cast<int64_t>(at), static_cast<int64_t>(from), s.start, s.end});
  }
  return words;
}

// Each row gives one set of words and the full text expected in both formats. The slow row breaks
// before "slowly", since 3.1 s is beyond the 3 s limit counted from "A" at 0, while "spoken" lasts
// 4.1 s and still gets a cue of its own. In the markup row 3661.2496 s rounds to 01:01:01.250, and
// only WebVTT escapes the angle brackets and the ampersand.
TEST(Captions, WordTimingsBecomeVttAndSrt) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<TimedWord> words;
    std::string vtt;
    std::string srt;
  };
  const std::string sentences = "Hello, world. This is a test!";
  const std::string nine = "one two three four five six seven eight nine";
  const std::string slow = "A very slowly spoken phrase";
  const std::string marked = "He said \"Stop.\" Then\n\nhe <left> & went\tout";
  // Three bytes long, so the range 2 to 9 given for "def" runs past its end and the cue falls back
  // to joining the spellings. The same row starts at -0.5 s, which must read as zero.
  const std::string shifted = "abc";
  const Case cases[] = {
      {"sentence marks end cues and stay with their words", sentences,
       Timed(sentences, {{"Hello", 0, 0.4},
                         {"world", 0.5, 0.9},
                         {"This", 1.2, 1.4},
                         {"is", 1.4, 1.5},
                         {"a", 1.5, 1.6},
                         {"test", 1.6, 2.0}}),
       "WEBVTT\n\n"
       "00:00:00.000 --> 00:00:00.900\nHello, world.\n\n"
       "00:00:01.200 --> 00:00:02.000\nThis is a test!\n\n",
       "1\n00:00:00,000 --> 00:00:00,900\nHello, world.\n\n"
       "2\n00:00:01,200 --> 00:00:02,000\nThis is a test!\n\n"},
      {"seven words at most", nine,
       Timed(nine, {{"one", 0, 0.1},
                    {"two", 0.1, 0.2},
                    {"three", 0.2, 0.3},
                    {"four", 0.3, 0.4},
                    {"five", 0.4, 0.5},
                    {"six", 0.5, 0.6},
                    {"seven", 0.6, 0.7},
                    {"eight", 0.7, 0.8},
                    {"nine", 0.8, 0.9}}),
       "WEBVTT\n\n"
       "00:00:00.000 --> 00:00:00.700\none two three four five six seven\n\n"
       "00:00:00.700 --> 00:00:00.900\neight nine\n\n",
       "1\n00:00:00,000 --> 00:00:00,700\none two three four five six seven\n\n"
       "2\n00:00:00,700 --> 00:00:00,900\neight nine\n\n"},
      {"three seconds at most, a longer word alone", slow,
       Timed(slow,
             {{"A", 0, 0.5}, {"very", 0.5, 2.5}, {"slowly", 2.5, 3.1}, {"spoken", 3.1, 7.2}, {"phrase", 7.2, 7.9}}),
       "WEBVTT\n\n"
       "00:00:00.000 --> 00:00:02.500\nA very\n\n"
       "00:00:02.500 --> 00:00:03.100\nslowly\n\n"
       "00:00:03.100 --> 00:00:07.200\nspoken\n\n"
       "00:00:07.200 --> 00:00:07.900\nphrase\n\n",
       "1\n00:00:00,000 --> 00:00:02,500\nA very\n\n"
       "2\n00:00:02,500 --> 00:00:03,100\nslowly\n\n"
       "3\n00:00:03,100 --> 00:00:07,200\nspoken\n\n"
       "4\n00:00:07,200 --> 00:00:07,900\nphrase\n\n"},
      {"closing quotes, blank lines, markup, long times", marked,
       Timed(marked, {{"He", 3661.2496, 3661.5},
                      {"said", 3661.5, 3661.9},
                      {"Stop", 3662, 3662.4},
                      {"Then", 3663, 3663.3},
                      {"he", 3663.3, 3663.4},
                      {"<left>", 3663.4, 3663.8},
                      {"went", 3663.9, 3664.1},
                      {"out", 3664.1, 3664.3}}),
       "WEBVTT\n\n"
       "01:01:01.250 --> 01:01:02.400\nHe said \"Stop.\"\n\n"
       "01:01:03.000 --> 01:01:04.300\nThen he &lt;left&gt; &amp; went out\n\n",
       "1\n01:01:01,250 --> 01:01:02,400\nHe said \"Stop.\"\n\n"
       "2\n01:01:03,000 --> 01:01:04,300\nThen he <left> & went out\n\n"},
      {"offsets outside the text: the words' own spellings; blank words left out",
       shifted,
       {{"abc", 0, 3, -0.5, 0.25}, {" ", 3, 3, 0.25, 0.3}, {"def", 2, 9, 0.3, 0.2}},
       "WEBVTT\n\n00:00:00.000 --> 00:00:00.200\nabc def\n\n",
       "1\n00:00:00,000 --> 00:00:00,200\nabc def\n\n"},
      {"no words", "", {}, "WEBVTT\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Default limits apply, seven words and three seconds, and the rows above are built around
    // them. The same cues feed both formats, so a grouping mistake shows up in both comparisons, a
    // rendering mistake in just one.
    const std::vector<Cue> cues = GroupCues(c.words, c.text);
    EXPECT_EQ(FormatCaptions(CaptionFormat::kWebVtt, cues), c.vtt);
    EXPECT_EQ(FormatCaptions(CaptionFormat::kSrt, cues), c.srt);
  }
}

// The extension alone decides, in any letter case: "vtt" without a dot fails, and so does
// "out.vtt.bak", where the known extension is not the last.
TEST(Captions, FormatFollowsTheExtension) {
  struct Case {
    std::string path;
    bool ok;
    // Compared only when ok is true; the failing rows leave it value-initialised.
    CaptionFormat format;
  };
  const Case cases[] = {
      {"out.vtt", true, CaptionFormat::kWebVtt},
      {"/a/b.VTT", true, CaptionFormat::kWebVtt},
      {"out.srt", true, CaptionFormat::kSrt},
      {"x.Srt", true, CaptionFormat::kSrt},
      {"out.txt", false, {}},
      {"vtt", false, {}},
      {"out.vtt.bak", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<CaptionFormat> format = CaptionFormatForPath(c.path);
    // Fatal on a mismatch, because the branches below read the value or the error according to
    // c.ok.
    ASSERT_EQ(format.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*format, c.format);
    } else {
      EXPECT_NE(format.error().text().find(".vtt"), std::string::npos) << format.error().text();
    }
  }
}

}  // namespace
}  // namespace tts
