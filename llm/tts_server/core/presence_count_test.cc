#include "llm/tts_server/core/presence_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace tts_server {
namespace {

// The count goes only once its last presence is gone, whichever thread lets
// go of it: what a presence guards (here a flag it sets as it goes) is done
// before the count's owner runs on.
TEST(PresenceCount, GoesOnlyOnceEveryPresenceIsGone) {
  auto count = std::make_unique<PresenceCount>();
  std::atomic<bool> presence_done{false};
  std::optional<PresenceCount::Presence> kept(std::in_place, *count);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    presence_done = true;
    kept.reset();
  });
  // Presences that come and go meanwhile do not end the wait.
  { PresenceCount::Presence brief(*count); }
  count.reset();
  EXPECT_TRUE(presence_done);
  late.join();
}

}  // namespace
}  // namespace tts_server
