/*
 * Runs whole command lines through ParseLiveOptions and checks which side of the variant comes
 * back: filled options, or an exit status with its text. The texts are compared in full, so a
 * change to a flag's help, default or error wording has to be made here too.
 */
#include "llm/tts_live/live_options.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace tts {
namespace {

using Args = std::vector<std::string>;

// Flags appear in alphabetical order, not in the order they are registered. The help lines are
// indented by four spaces and a tab.
constexpr char kUsage[] =
    "Usage of tts_live:\n"
    "  -addr string\n"
    "    \tthe address to connect to (default \"localhost:50051\")\n"
    "  -captions string\n"
    "    \tCaption file to write from the word timings: name.vtt (WebVTT) or name.srt (SRT)\n"
    "  -o string\n"
    "    \tWAV file to write, - for standard output (default: a new file in the temporary directory)\n"
    "  -rate float\n"
    "    \tSpeaking rate (default 1)\n"
    "  -voice string\n"
    "    \tVoice model to use (default \"bm_george\")\n";

// The rows mix one and two dashes, and values given after "=" or as the next argument. In the last
// row "rest" ends the options, so "-voice v" after it is ignored and the voice stays at its
// default.
TEST(LiveOptions, ParsesEveryOptionOverTheDefaults) {
  struct Case {
    Args argv;
    LiveOptions want;
  };
  const Case cases[] = {
      {{"tts_live"}, {"localhost:50051", "bm_george", 1.0, "", ""}},
      {{"tts_live", "-addr", "unix:///run/tts.sock", "--voice=af_x", "-rate=0.5", "-o", "-", "-captions", "talk.SRT"},
       {"unix:///run/tts.sock", "af_x", 0.5, "-", "talk.SRT"}},
      {{"tts_live", "-o=out.wav", "-captions=a.vtt", "-captions=", "rest", "-voice", "v"},
       {"localhost:50051", "bm_george", 1.0, "out.wav", ""}},
  };
  for (const Case& c : cases) {
    // The argument counts 1, 9 and 7 differ, so the count identifies the row.
    SCOPED_TRACE(c.argv.size());
    auto parsed = ParseLiveOptions(c.argv);
    ASSERT_TRUE(std::holds_alternative<LiveOptions>(parsed));
    const LiveOptions& got = std::get<LiveOptions>(parsed);
    EXPECT_EQ(got.addr, c.want.addr);
    EXPECT_EQ(got.voice, c.want.voice);
    // Exact comparison works because 0.5 and 1.0 have exact binary forms.
    EXPECT_EQ(got.rate, c.want.rate);
    EXPECT_EQ(got.output, c.want.output);
    EXPECT_EQ(got.captions, c.want.captions);
  }
}

// A bad command line gives status 2 and an error line ahead of the usage; -h gives status 0 and
// the usage alone.
TEST(LiveOptions, RefusesACaptionFileOfUnknownFormatAndPrintsUsage) {
  struct Case {
    Args argv;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {{"tts_live", "-captions", "out.txt"},
       2,
       "invalid value \"out.txt\" for flag -captions: unknown caption format: the file name must end in "
       ".vtt (WebVTT) or .srt (SRT)\n" +
           std::string(kUsage)},
      {{"tts_live", "-o"}, 2, "flag needs an argument: -o\n" + std::string(kUsage)},
      {{"tts_live", "-h"}, 0, kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto parsed = ParseLiveOptions(c.argv);
    // Fatal, because std::get on the wrong alternative would throw.
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed));
    EXPECT_EQ(std::get<EarlyExit>(parsed).status, c.status);
    EXPECT_EQ(std::get<EarlyExit>(parsed).stderr_text, c.text);
  }
}

}  // namespace
}  // namespace tts
