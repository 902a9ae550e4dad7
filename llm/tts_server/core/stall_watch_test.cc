#include "llm/tts_server/core/stall_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tts_server {
namespace {

using std::chrono::milliseconds;

TEST(StallWatch, CancelsOnlyASendThatWaitsPastTheTimeout) {
  StallWatch watch(milliseconds(0), milliseconds(200));
  std::atomic<int> quick_cancels{0}, stuck_cancels{0};
  auto never_aside = [] {
    ADD_FAILURE() << "asked to step aside";
    return true;
  };
  {
    StallWatch::Sending quick(watch, never_aside, [&] { ++quick_cancels; });
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(quick.stalled_for(), milliseconds(0));
  }
  StallWatch::Sending stuck(watch, never_aside, [&] { ++stuck_cancels; });
  const auto start = std::chrono::steady_clock::now();
  while (stuck_cancels == 0 && std::chrono::steady_clock::now() - start < milliseconds(5000)) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
  EXPECT_EQ(stuck.stalled_for(), milliseconds(200));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(stuck_cancels.load(), 1) << "cancelled more than once";
  EXPECT_EQ(quick_cancels.load(), 0);
}

TEST(StallWatch, ZeroTimeoutWatchesNothing) {
  StallWatch watch(milliseconds(10), milliseconds(0));
  std::atomic<int> cancels{0};
  StallWatch::Sending sending(
      watch, [&] { return ++cancels > 0; }, [&] { ++cancels; });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(sending.stalled_for(), milliseconds(0));
  EXPECT_EQ(cancels.load(), 0);
}

// A stalled send first gives its place away; one that cannot is cancelled
// then, one that could only at the timeout.
TEST(StallWatch, AStalledSendStepsAsideOrIsCancelledThen) {
  for (const bool room_aside : {true, false}) {
    SCOPED_TRACE(room_aside ? "room aside" : "no room aside");
    StallWatch watch(milliseconds(100), milliseconds(600));
    std::atomic<int> asked{0}, cancels{0};
    std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
    const auto start = std::chrono::steady_clock::now();
    StallWatch::Sending stuck(
        watch,
        [&] {
          ++asked;
          return room_aside;
        },
        [&] {
          ++cancels;
          cancelled_at = std::chrono::steady_clock::now();
        });
    while (cancels == 0 && std::chrono::steady_clock::now() - start < milliseconds(5000)) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(asked.load(), 1);
    ASSERT_EQ(cancels.load(), 1);
    const auto waited = cancelled_at.load() - start;
    if (room_aside) {
      EXPECT_GE(waited, milliseconds(600));
      EXPECT_EQ(stuck.stalled_for(), milliseconds(600));
    } else {
      EXPECT_GE(waited, milliseconds(100));
      EXPECT_LT(waited, milliseconds(600));
      EXPECT_EQ(stuck.stalled_for(), milliseconds(100));
    }
  }
}

}  // namespace
}  // namespace tts_server
