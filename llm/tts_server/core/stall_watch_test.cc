#include "llm/tts_server/core/stall_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tts_server {
namespace {

using std::chrono::milliseconds;

TEST(StallWatch, CancelsOnlyASendThatWaitsPastTheTimeout) {
  StallWatch watch(milliseconds(200));
  std::atomic<int> quick_cancels{0}, stuck_cancels{0};
  {
    StallWatch::Sending quick(watch, [&] { ++quick_cancels; });
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(quick.stalled());
  }
  StallWatch::Sending stuck(watch, [&] { ++stuck_cancels; });
  const auto start = std::chrono::steady_clock::now();
  while (stuck_cancels == 0 && std::chrono::steady_clock::now() - start < milliseconds(5000)) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
  EXPECT_TRUE(stuck.stalled());
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(stuck_cancels.load(), 1) << "cancelled more than once";
  EXPECT_EQ(quick_cancels.load(), 0);
}

TEST(StallWatch, ZeroTimeoutWatchesNothing) {
  StallWatch watch(milliseconds(0));
  std::atomic<int> cancels{0};
  StallWatch::Sending sending(watch, [&] { ++cancels; });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(sending.stalled());
  EXPECT_EQ(cancels.load(), 0);
}

}  // namespace
}  // namespace tts_server
