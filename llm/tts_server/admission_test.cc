/*
 * Drives the gate from several threads with one active place, so that whoever holds the first turn
 * decides when the waiters move. Each test spins on waiting() until a thread is known to be queued
 * before it takes the next step, which makes the outcomes independent of scheduling. A turn is
 * released by moving it out of its Result into a scope that ends at once.
 */
#include "llm/tts_server/admission.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tts_server {
namespace {

// An empty Error means "keep waiting".
tts::Error Never() { return tts::Error(); }

TEST(AdmissionGate, RefusesBeyondTheQueueWithResourceExhausted) {
  AdmissionGate gate(/*max_active=*/1, /*max_waiting=*/1);
  auto first = gate.Enter(Never);
  ASSERT_TRUE(first.ok());
  std::thread waiter([&] { EXPECT_TRUE(gate.Enter(Never).ok()); });
  while (gate.waiting() < 1) std::this_thread::yield();
  // One call is active and one waits, so this is refused at once and the test's own thread does
  // not block.
  auto third = gate.Enter(Never);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().FindStatus()->code, tts::StatusCode::kResourceExhausted);
  EXPECT_EQ(third.error().FindStatus()->message,
            "the service is busy: 1 calls synthesizing and 1 waiting; try again later");
  { auto release = std::move(first).value(); }  // leaving lets the waiter in
  // The waiter's Turn is a temporary that dies within its statement, so after the join no place is
  // taken.
  waiter.join();
  EXPECT_EQ(gate.active(), 0);
}

TEST(AdmissionGate, AdmitsWaitersInArrivalOrder) {
  AdmissionGate gate(1, 8);
  auto holder = gate.Enter(Never);
  ASSERT_TRUE(holder.ok());
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value, since the loop variable moves on while the thread waits.
    waiters.emplace_back([&, i] {
      auto turn = gate.Enter(Never);
      ASSERT_TRUE(turn.ok());
      // The turn is still held while the index is recorded, so with one active place the order of
      // pushes is the order of admission.
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
    });
    while (gate.waiting() < i + 1) std::this_thread::yield();  // fix the arrival order
  }
  { auto release = std::move(holder).value(); }
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(AdmissionGate, WaiterThatGivesUpLeavesTheQueue) {
  AdmissionGate gate(1, 1);
  auto holder = gate.Enter(Never);
  std::atomic<bool> give_up{false};
  const tts::Error deadline = tts::Error::Status(tts::StatusCode::kDeadlineExceeded, "context deadline exceeded");
  std::thread waiter([&] {
    // Polled on the waiter's thread while the test's thread sets the flag, hence the atomic.
    auto turn = gate.Enter([&] { return give_up ? deadline : tts::Error(); });
    ASSERT_FALSE(turn.ok());
    EXPECT_TRUE(turn.error().Is(deadline));
  });
  while (gate.waiting() < 1) std::this_thread::yield();
  give_up = true;
  waiter.join();
  // With max_waiting at 1, a ticket left behind would make the gate refuse the next call.
  EXPECT_EQ(gate.waiting(), 0);
  // Its place is free again: another call may wait.
  std::thread next([&] { EXPECT_TRUE(gate.Enter(Never).ok()); });
  while (gate.waiting() < 1) std::this_thread::yield();
  { auto release = std::move(holder).value(); }
  next.join();
}

}  // namespace
}  // namespace tts_server
