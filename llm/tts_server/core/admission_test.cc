#include "llm/tts_server/core/admission.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tts_server {

namespace {

TEST(AdmissionGate, AdmitsOnePerWorkerAndTheQueueThenRefuses) {
  struct Case {
    int workers, max_queue, capacity;
  };
  const Case cases[] = {{1, 0, 1}, {2, 3, 5}, {0, -1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.workers) + " workers, max_queue " + std::to_string(c.max_queue));
    AdmissionGate gate(c.workers, c.max_queue);
    std::vector<AdmissionGate::Ticket> tickets;
    for (int i = 0; i < c.capacity; ++i) {
      auto ticket = gate.Enter();
      ASSERT_TRUE(ticket.ok()) << ticket.error().text();
      tickets.push_back(std::move(ticket).value());
    }
    EXPECT_EQ(gate.admitted(), c.capacity);
    auto refused = gate.Enter();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), tts::StatusCode::kResourceExhausted);
    // Leaving frees a place, and only one.
    tickets.pop_back();
    EXPECT_TRUE(gate.Enter().ok());
    auto kept = gate.Enter();
    ASSERT_TRUE(kept.ok());
    EXPECT_FALSE(gate.Enter().ok());
  }
}

TEST(AdmissionGate, RefusalSaysWhy) {
  AdmissionGate gate(2, 1);
  std::vector<AdmissionGate::Ticket> tickets;
  for (int i = 0; i < 3; ++i) tickets.push_back(std::move(gate.Enter()).value());
  auto refused = gate.Enter();
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(refused.error().FindStatus(), nullptr);
  EXPECT_EQ(refused.error().FindStatus()->message,
            "the service is busy: 3 calls in progress (2 synthesis workers and 1 more waiting their "
            "turn); try again later");
  tickets.clear();
  EXPECT_EQ(gate.admitted(), 0);
}

}  // namespace
}  // namespace tts_server
