/*
 * Checks both ParseClientOptions overloads against literal expectations: the parsed values on
 * success, and the status and complete standard error text on an early exit. Successful cases
 * start from a default ClientOptions, change the fields they expect to differ and compare through
 * ExpectSameOptions. Help and error cases compare against the one usage text in kUsage, so a
 * changed description or default must be changed there as well.
 */
#include "llm/tts_client/options.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace tts {
namespace {

using Args = std::vector<std::string>;

// The options appear in alphabetical order, not in the order they are registered. String defaults
// are quoted, the rate 1.0 prints as 1, and use_bytes shows no default because it is false.
constexpr char kUsage[] =
    "Usage of tts_client:\n"
    "  -addr string\n"
    "    \tthe address to connect to (default \"localhost:50051\")\n"
    "  -play\n"
    "    \tPlay the generated audio using afplay (default true)\n"
    "  -rate float\n"
    "    \tSpeaking rate (default 1)\n"
    "  -stream\n"
    "    \tUse the streaming API (GenerateTTSStream) (default true)\n"
    "  -text string\n"
    "    \tText to convert to speech (default \"Hello: This is a test of the TTS Client\")\n"
    "  -use_bytes\n"
    "    \tUse the bytes API (GenerateTTS) instead of local file API\n"
    "  -voice string\n"
    "    \tVoice model to use (default \"bm_george\")\n";

// Compares field by field, so a field added to ClientOptions goes unchecked until it gets a line
// here.
void ExpectSameOptions(const ClientOptions& got, const ClientOptions& want) {
  EXPECT_EQ(got.addr, want.addr);
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.voice, want.voice);
  EXPECT_EQ(got.rate, want.rate);
  EXPECT_EQ(got.use_bytes, want.use_bytes);
  EXPECT_EQ(got.stream, want.stream);
  EXPECT_EQ(got.play, want.play);
}

TEST(ClientOptions, Defaults) {
  // The values are spelled out instead of taken from the kDefault constants, so that changing a
  // constant fails this test.
  ClientOptions want;
  want.addr = "localhost:50051";
  want.text = "Hello: This is a test of the TTS Client";
  want.voice = "bm_george";
  want.rate = 1.0;
  want.use_bytes = false;
  want.stream = true;
  want.play = true;
  ExpectSameOptions(ClientOptions(), want);

  auto parsed = ParseClientOptions(Args{"tts_client"});
  ASSERT_TRUE(std::holds_alternative<ClientOptions>(parsed));
  ExpectSameOptions(std::get<ClientOptions>(parsed), want);
}

TEST(ClientOptions, ParsesEveryOption) {
  struct Case {
    Args argv;
    // Applied to a default ClientOptions, so a row states only what its command line changes.
    void (*edit)(ClientOptions&);
  };
  // One or two dashes are equal, and a string option takes the next argument even when it starts
  // with a dash. "--" ends the options, so the later "-rate 2" is ignored; "extra" ends them too,
  // so "-voice v" has no effect. A repeated option keeps its last value, and 1e-400, too small for
  // a double, becomes 0 instead of an error.
  const Case cases[] = {
      {{"c", "-addr", "example.net:1", "--voice=af_x", "-text", "-dashed-", "-rate=1.5"},
       [](ClientOptions& o) {
         o.addr = "example.net:1";
         o.voice = "af_x";
         o.text = "-dashed-";
         o.rate = 1.5;
       }},
      {{"c", "-use_bytes", "-stream=false", "--play=F"},
       [](ClientOptions& o) {
         o.use_bytes = true;
         o.stream = false;
         o.play = false;
       }},
      // A boolean never takes the next argument: "false" ends the options.
      {{"c", "-play", "false", "-stream=false"}, [](ClientOptions&) {}},
      {{"c", "-rate", "-0.5", "--", "-rate", "2"}, [](ClientOptions& o) { o.rate = -0.5; }},
      {{"c", "-text", "a", "-text", "b", "extra", "-voice", "v"}, [](ClientOptions& o) { o.text = "b"; }},
      {{"c", "-rate=1e-400"}, [](ClientOptions& o) { o.rate = 0; }},
      {{"c", "-text="}, [](ClientOptions& o) { o.text = ""; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    ClientOptions want;
    c.edit(want);
    auto parsed = ParseClientOptions(c.argv);
    // std::get in the message runs only on failure, when the variant does hold an EarlyExit.
    ASSERT_TRUE(std::holds_alternative<ClientOptions>(parsed)) << std::get<EarlyExit>(parsed).stderr_text;
    ExpectSameOptions(std::get<ClientOptions>(parsed), want);
  }
}

TEST(ClientOptions, HelpPrintsExactUsage) {
  // Giving -voice before -help must not alter the usage text, which shows the registered default
  // and not the value just parsed.
  for (const Args& argv :
       {Args{"tts_client", "-h"}, Args{"tts_client", "--help"}, Args{"tts_client", "-voice", "x", "-help=1"}}) {
    auto parsed = ParseClientOptions(argv);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed));
    const EarlyExit& exit = std::get<EarlyExit>(parsed);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.stderr_text, kUsage);
  }
}

// Messages name the option with a single dash even when it was typed with two, as "--speed=2"
// shows. 1e309 exceeds the range of a double and, unlike the underflow 1e-400, is an error.
TEST(ClientOptions, ErrorsPrintMessageThenUsageWithStatus2) {
  const struct {
    Args argv;
    std::string message;
  } cases[] = {
      {{"tts_client", "-rate", "fast"}, "invalid value \"fast\" for flag -rate: parse error"},
      {{"tts_client", "-rate=1e309"}, "invalid value \"1e309\" for flag -rate: value out of range"},
      {{"tts_client", "-play=yes"}, "invalid boolean value \"yes\" for -play: parse error"},
      {{"tts_client", "-voice"}, "flag needs an argument: -voice"},
      {{"tts_client", "--speed=2"}, "flag provided but not defined: -speed"},
      {{"tts_client", "---addr=x"}, "bad flag syntax: ---addr=x"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseClientOptions(c.argv);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed)) << c.message;
    const EarlyExit& exit = std::get<EarlyExit>(parsed);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.stderr_text, c.message + "\n" + kUsage);
  }
}

TEST(ClientOptions, ArgcArgvUsesProgramNameAsGiven) {
  const char* argv[] = {"./out/tts_client", "-addr", "h:2", "-x", nullptr};
  // An argc of 3 ends before "-x", so the undefined option is not seen; the call with 4 below
  // includes it.
  auto parsed = ParseClientOptions(3, argv);
  ASSERT_TRUE(std::holds_alternative<ClientOptions>(parsed));
  EXPECT_EQ(std::get<ClientOptions>(parsed).addr, "h:2");

  auto failed = ParseClientOptions(4, argv);
  ASSERT_TRUE(std::holds_alternative<EarlyExit>(failed));
  // The pointer arithmetic skips the first line of kUsage, since that line must carry the program
  // name as it was given.
  EXPECT_EQ(std::get<EarlyExit>(failed).stderr_text, std::string("flag provided but not defined: -x\n") +
                                                         "Usage of ./out/tts_client:\n" +
                                                         (kUsage + std::string("Usage of tts_client:\n").size()));
}

}  // namespace
}  // namespace tts
