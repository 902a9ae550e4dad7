#include "llm/tts_server/grpc/reactor_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace tts_server {
namespace {

// The count goes only once its last member is gone, whichever thread lets
// go of it: what a member guards (here a flag it sets as it goes) is done
// before the count's owner runs on.
TEST(ReactorCount, GoesOnlyOnceEveryMemberIsGone) {
  auto count = std::make_unique<ReactorCount>();
  std::atomic<bool> member_done{false};
  std::optional<ReactorCount::Member> kept(std::in_place, *count);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    member_done = true;
    kept.reset();
  });
  // Members that come and go meanwhile do not end the wait.
  { ReactorCount::Member brief(*count); }
  count.reset();
  EXPECT_TRUE(member_done);
  late.join();
}

}  // namespace
}  // namespace tts_server
