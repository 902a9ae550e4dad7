/*
 * Drives StallWatch on a clock the tests advance by hand, so a wait ends at an exact millisecond
 * and nothing sleeps. Advancing runs the due timers' functions, which record in locals that the
 * test then reads. Those locals are declared before the Sending that uses them, so its destructor
 * ends the callbacks first.
 */
#include "llm/tts_server/core/stall_watch.h"

#include <gtest/gtest.h>

#include <chrono>

#include "llm/tts_server/testing/manual_clock.h"

namespace tts_server {
namespace {

using std::chrono::milliseconds;

TEST(StallWatch, CancelsOnlyASendThatWaitsPastTheTimeout) {
  testing::ManualClock clock;
  // An `aside_after` of 0 is replaced by the timeout, so the one timer is armed at 200 ms and
  // cancels without asking to step aside.
  StallWatch watch(milliseconds(0), milliseconds(200), clock);
  int quick_cancels = 0, stuck_cancels = 0;
  auto never_aside = [] {
    ADD_FAILURE() << "asked to step aside";
    return true;
  };
  {
    StallWatch::Sending quick(watch, never_aside, [&] { ++quick_cancels; });
    clock.Advance(milliseconds(199));
    EXPECT_EQ(quick.stalled_for(), milliseconds(0));
  }
  EXPECT_EQ(clock.armed(), 0u) << "a finished send left its timer";
  // Starts with the clock at 199, so it is due at 399: the advances below reach 398, then 399.
  StallWatch::Sending stuck(watch, never_aside, [&] { ++stuck_cancels; });
  clock.Advance(milliseconds(199));
  EXPECT_EQ(stuck_cancels, 0);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(stuck_cancels, 1);
  EXPECT_EQ(stuck.stalled_for(), milliseconds(200));
  clock.Advance(milliseconds(1000));
  EXPECT_EQ(stuck_cancels, 1) << "cancelled more than once";
  EXPECT_EQ(quick_cancels, 0);
}

TEST(StallWatch, ZeroTimeoutWatchesNothing) {
  testing::ManualClock clock;
  StallWatch watch(milliseconds(10), milliseconds(0), clock);
  int calls = 0;
  // Both functions raise `calls`, so one zero check covers them.
  StallWatch::Sending sending(
      watch, [&] { return ++calls > 0; }, [&] { ++calls; });
  EXPECT_EQ(clock.armed(), 0u);
  clock.Advance(milliseconds(50));
  EXPECT_EQ(sending.stalled_for(), milliseconds(0));
  EXPECT_EQ(calls, 0);
}

// A stalled send first gives its place away; one that cannot is cancelled
// then, one that could only at the timeout.
TEST(StallWatch, AStalledSendStepsAsideOrIsCancelledThen) {
  for (const bool room_aside : {true, false}) {
    SCOPED_TRACE(room_aside ? "room aside" : "no room aside");
    testing::ManualClock clock;
    StallWatch watch(milliseconds(100), milliseconds(600), clock);
    int asked = 0, cancels = 0;
    const auto start = clock.Now();
    Clock::TimePoint cancelled_at;
    StallWatch::Sending stuck(
        watch,
        [&] {
          ++asked;
          return room_aside;
        },
        [&] {
          ++cancels;
          cancelled_at = clock.Now();
        });
    clock.Advance(milliseconds(99));
    EXPECT_EQ(asked, 0);
    // This one advance passes both steps. The second is armed from the send's start, not from the
    // first step, so it falls at 600 ms, not 700.
    clock.Advance(milliseconds(1000));
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(cancels, 1);
    EXPECT_EQ(cancelled_at - start, room_aside ? milliseconds(600) : milliseconds(100));
    EXPECT_EQ(stuck.stalled_for(), room_aside ? milliseconds(600) : milliseconds(100));
  }
}

}  // namespace
}  // namespace tts_server
