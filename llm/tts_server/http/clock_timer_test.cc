#include "llm/tts_server/http/clock_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "llm/tts_server/testing/manual_clock.h"

namespace tts_server {
namespace {

using std::chrono::milliseconds;

// Runs on the executor only when the clock has passed its time, and never
// once cancelled, armed again or destroyed, even when its time has come and
// its handler waits on the executor.
TEST(ClockTimer, FiresOnTheExecutorOnlyIfStillArmedWhenItRuns) {
  struct Case {
    std::string name;
    // What happens after the clock passes the time, before the executor runs.
    std::function<void(std::unique_ptr<ClockTimer>&, std::string&)> then;
    std::string fired;
    bool still_armed;  // after the executor has run
  };
  for (const Case& test : {
           Case{"left alone", [](auto&, auto&) {}, "a", false},
           Case{"cancelled", [](auto&timer, auto&) { timer->Cancel(); }, "", false},
           Case{"armed again",
                [](auto&timer, auto&fired) { timer->ArmAfter(milliseconds(50), [&fired] { fired += "b"; }); }, "",
                true},
           Case{"destroyed", [](auto&timer, auto&) { timer.reset(); }, "", false},
       }) {
    SCOPED_TRACE(test.name);
    testing::ManualClock clock;
    boost::asio::io_context io;
    auto timer = std::make_unique<ClockTimer>(clock, io.get_executor());
    std::string fired;
    auto held = std::make_shared<int>(0);  // what the handler holds
    timer->ArmAfter(milliseconds(100), [&fired, held] { fired += "a"; });
    held.reset();
    clock.Advance(milliseconds(99));
    io.poll();
    io.restart();
    EXPECT_EQ(fired, "") << "before its time";
    clock.Advance(milliseconds(1));
    test.then(timer, fired);
    io.poll();
    EXPECT_EQ(fired, test.fired);
    if (timer != nullptr) {
      EXPECT_EQ(timer->armed(), test.still_armed);
    }
  }
}

TEST(ClockTimer, DropsWhatItsHandlerHoldsOnceItCannotRun) {
  testing::ManualClock clock;
  boost::asio::io_context io;
  ClockTimer timer(clock, io.get_executor());
  auto held = std::make_shared<int>(0);
  timer.ArmAfter(milliseconds(100), [held] {});
  EXPECT_EQ(held.use_count(), 2);
  EXPECT_TRUE(timer.armed());
  timer.Cancel();
  EXPECT_EQ(held.use_count(), 1) << "a cancelled handler keeps what it holds alive";
  EXPECT_EQ(clock.armed(), 0u) << "the clock still holds the cancelled timer";
  timer.ArmAfter(milliseconds(100), [held] {});
  clock.Advance(milliseconds(100));
  io.poll();
  EXPECT_EQ(held.use_count(), 1) << "a handler that ran is kept";
}

}  // namespace
}  // namespace tts_server
