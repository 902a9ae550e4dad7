/*
 * Runs a LexiconReloader over a real file in a temporary directory, with a manual clock in place
 * of real time. Each test rewrites the file, then either advances the clock or calls Reload. The
 * outcome is read in two places: the captured log lines, which show whether a load was tried and
 * how it ended, and the pronunciation that the current lexicon gives one fixed sentence.
 */
#include "llm/tts_server/app/lexicon_reloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "llm/tts_server/testing/manual_clock.h"

namespace tts_server {
namespace {

using std::chrono::milliseconds;

class LexiconReloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in dir_ in place, so path_ can only be built after it.
    ASSERT_NE(mkdtemp(dir_), nullptr);
    path_ = std::string(dir_) + "/names.lex";
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file has to go first.
    std::remove(path_.c_str());
    rmdir(dir_);
  }
  void Write(const std::string& contents) {
    std::FILE* file = std::fopen(path_.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(contents.c_str(), file);
    std::fclose(file);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // What `lexicons` makes of "A tomato." now.
  static std::string Spoken(const LexiconHolder& lexicons) {
    SpokenText text;
    text.AppendVerbatim("A tomato.", 0);
    return lexicons.Current()->Apply(text).spoken.text();
  }

  char dir_[40] = "/tmp/lexicon_reloader_test.XXXXXX";
  std::string path_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared after mu_ and lines_, which its sink uses, so it is destroyed before them.
  tts::Logger log_{[this](std::string_view line) {
                     std::lock_guard<std::mutex> lock(mu_);
                     lines_.emplace_back(line);
                   },
                   [] { return std::tm{}; }, [](int) {}};
  testing::ManualClock clock_;
};

// A changed file is loaded at the next check; a bad one is refused with its
// line, logged, and the lexicon before stays; a file that did not change is
// not read again.
TEST_F(LexiconReloaderTest, LoadsAChangedFileAtTheNextCheckAndKeepsTheOneBeforeWhenItIsBad) {
  Write("tomato = toe mah toe\n");
  auto lexicons = LexiconHolder::Open({path_});
  ASSERT_TRUE(lexicons.ok()) << lexicons.error().text();
  LexiconReloader reloader(**lexicons, clock_, log_, milliseconds(2000));
  EXPECT_EQ(Spoken(**lexicons), "A toe mah toe.");

  Write("tomato = tuh may toe\nand more\n");  // line 2 is bad
  // The constructor armed the first check for 2000 ms, so 1999 ms falls just short and the next
  // millisecond reaches it.
  clock_.Advance(milliseconds(1999));
  EXPECT_TRUE(Lines().empty()) << "checked before its time";
  clock_.Advance(milliseconds(1));
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_NE(Lines()[0].find("not reloaded"), std::string::npos) << Lines()[0];
  EXPECT_NE(Lines()[0].find("line 2"), std::string::npos) << Lines()[0];
  EXPECT_EQ(Spoken(**lexicons), "A toe mah toe.");
  // Two more intervals pass. Check loads only when Changed() says so, so a refused file is not
  // retried, or logged again, until it is rewritten.
  clock_.Advance(milliseconds(4000));
  EXPECT_EQ(Lines().size(), 1u) << "the unchanged bad file was read again";

  Write("tomato = tuh may toe\n");
  clock_.Advance(milliseconds(2000));
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_NE(Lines()[1].find("reloaded, entries in effect: 1"), std::string::npos) << Lines()[1];
  EXPECT_EQ(Spoken(**lexicons), "A tuh may toe.");
}

// Reload (SIGHUP) loads the files at once; once the reloader is gone its
// checks stop.
TEST_F(LexiconReloaderTest, ReloadsAtOnceAndStopsWithTheReloader) {
  Write("tomato = toe mah toe\n");
  auto lexicons = LexiconHolder::Open({path_});
  ASSERT_TRUE(lexicons.ok()) << lexicons.error().text();
  {
    LexiconReloader reloader(**lexicons, clock_, log_, milliseconds(2000));
    Write("tomato = tuh may toe\n");
    // The clock has not moved, so only this call can have brought in the new entry.
    reloader.Reload();
    EXPECT_EQ(Spoken(**lexicons), "A tuh may toe.");
  }
  // The destructor cancelled the pending timer.
  EXPECT_EQ(clock_.armed(), 0u);
  // A third pronunciation, so that a stray load would show in the spoken text as well as in a
  // second log line.
  Write("tomato = tom ah toe\n");
  clock_.Advance(milliseconds(10000));
  EXPECT_EQ(Spoken(**lexicons), "A tuh may toe.");
  EXPECT_EQ(Lines().size(), 1u);
}

}  // namespace
}  // namespace tts_server
