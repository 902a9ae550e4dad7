#include "llm/tts_server/synthesis/sample_window.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tts_server {
namespace {

// Feeds samples 0, 1, 2, ... in the engine's pieces of `piece` samples until
// the window is full or `total` samples were made; returns what it passed on.
std::vector<float> RunTurn(SampleWindow& window, int sample_rate, size_t total, size_t piece) {
  std::vector<float> made(total);
  std::iota(made.begin(), made.end(), 0.0f);
  std::vector<float> passed;
  window.Start(sample_rate);
  for (size_t at = 0; at < total && !window.full(); at += piece) {
    const std::span<const float> clipped =
        window.Clip(std::span<const float>(made).subspan(at, std::min(piece, total - at)));
    passed.insert(passed.end(), clipped.begin(), clipped.end());
  }
  return passed;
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
      {"whole piece", 0, 0, 0, 100, false},
      {"first turn of 3 s", 0, 3, 0, 30, true},
      {"resumed, to the end", 30, 0, 30, 70, false},
      {"resumed, bounded", 30, 3, 30, 30, true},
      {"bound past the end", 80, 5, 80, 20, false},
      {"exactly to the end", 70, 3, 70, 30, true},
      {"skip past the end", 120, 3, 0, 0, false},
      {"turn under one sample", 0, 0.01, 0, 1, true},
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

}  // namespace
}  // namespace tts_server
