#include "llm/tts_server/synthesis/sample_window.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tts_server {
namespace {

// Feeds samples 0, 1, 2, ... in the engine's pieces of `piece` samples until
// the window (started) is full or `total` samples were made; returns what it
// passed on.
std::vector<float> RunTurnAfterStart(SampleWindow& window, size_t total, size_t piece) {
  std::vector<float> made(total);
  std::iota(made.begin(), made.end(), 0.0f);
  std::vector<float> passed;
  for (size_t at = 0; at < total && !window.full(); at += piece) {
    const std::span<const float> clipped =
        window.Clip(std::span<const float>(made).subspan(at, std::min(piece, total - at)));
    passed.insert(passed.end(), clipped.begin(), clipped.end());
  }
  return passed;
}

// Starts the window at `sample_rate`, then RunTurnAfterStart.
std::vector<float> RunTurn(SampleWindow& window, int sample_rate, size_t total, size_t piece) {
  window.Start(sample_rate);
  return RunTurnAfterStart(window, total, piece);
}

TEST(SampleWindow, PassesTheTurnsPartOfThePiece) {
  struct Case {
    const char* name;
    uint64_t skip;
    double turn_seconds;
    size_t first, count;  // the samples expected: first, first + 1, ...
    bool full;
  };
  // A piece of 100 samples at 10 Hz, made in pieces of 7.
  const Case cases[] = {
      {"whole piece", 0, 0, 0, 100, false},          {"first turn of 3 s", 0, 3, 0, 30, true},
      {"resumed, to the end", 30, 0, 30, 70, false}, {"resumed, bounded", 30, 3, 30, 30, true},
      {"bound past the end", 80, 5, 80, 20, false},  {"exactly to the end", 70, 3, 70, 30, true},
      {"skip past the end", 120, 3, 0, 0, false},    {"turn under one sample", 0, 0.01, 0, 1, true},
  };
  for (const Case& c : cases) {
    SampleWindow window(c.skip, c.turn_seconds);
    const std::vector<float> passed = RunTurn(window, 10, 100, 7);
    std::vector<float> expected(c.count);
    std::iota(expected.begin(), expected.end(), static_cast<float>(c.first));
    EXPECT_EQ(passed, expected) << c.name;
    EXPECT_EQ(window.full(), c.full) << c.name;
  }
}

TEST(SampleWindow, TurnsJoinedGiveTheWholePiece) {
  std::vector<float> joined;
  for (int turns = 0; turns < 20; ++turns) {
    SampleWindow window(joined.size(), 0.25);  // 4 samples at 16 Hz
    const std::vector<float> passed = RunTurn(window, 16, 37, 5);
    joined.insert(joined.end(), passed.begin(), passed.end());
    if (!window.full()) break;
  }
  std::vector<float> whole(37);
  std::iota(whole.begin(), whole.end(), 0.0f);
  EXPECT_EQ(joined, whole);
}

// Each word belongs to the one turn whose audio holds its first sample, so
// turns joined give every word once, however the piece is cut.
TEST(SampleWindow, EverySampleStartsAWordInExactlyOneTurn) {
  constexpr size_t kTotal = 37;  // samples at 16 Hz, in turns of 4
  std::vector<int> turns_giving(kTotal + 3, 0);
  size_t given = 0;
  for (int turns = 0; turns < 20; ++turns) {
    SampleWindow window(given, 0.25);
    window.Start(16);
    for (size_t sample = 0; sample < turns_giving.size(); ++sample) turns_giving[sample] += window.Gives(sample);
    given += RunTurnAfterStart(window, kTotal, 5).size();
    if (!window.full()) break;
  }
  EXPECT_EQ(given, kTotal);
  // Past the end too: the last turn runs to the end of the piece.
  EXPECT_EQ(turns_giving, std::vector<int>(kTotal + 3, 1));
}

}  // namespace
}  // namespace tts_server
