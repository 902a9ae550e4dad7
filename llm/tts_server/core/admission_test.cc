#include "llm/tts_server/core/admission.h"

#include <deque>
#include <optional>
#include <string>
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
    AdmissionGate gate({.workers = c.workers, .max_queue = c.max_queue});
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
  AdmissionGate gate({.workers = 2, .max_queue = 1});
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

TEST(AdmissionGate, AConnectionOrAPeerGetsOnlyItsShare) {
  AdmissionGate gate({.workers = 2, .max_queue = 8, .per_connection = 2, .per_peer = 3});
  std::deque<AdmissionGate::Ticket> tickets;
  auto enter = [&](std::string connection, std::string peer) -> tts::Error {
    auto ticket = gate.Enter({.connection = std::move(connection), .peer = std::move(peer)});
    if (!ticket.ok()) return ticket.error();
    tickets.push_back(std::move(ticket).value());
    return tts::Error();
  };
  ASSERT_FALSE(enter("a:1", "a"));
  ASSERT_FALSE(enter("a:1", "a"));
  const tts::Error connection_full = enter("a:1", "a");
  ASSERT_TRUE(connection_full);
  EXPECT_EQ(connection_full.code(), tts::StatusCode::kResourceExhausted);
  EXPECT_NE(connection_full.text().find("this connection already has 2 calls"), std::string::npos)
      << connection_full.text();
  ASSERT_FALSE(enter("a:2", "a"));
  const tts::Error peer_full = enter("a:3", "a");
  ASSERT_TRUE(peer_full);
  EXPECT_NE(peer_full.text().find("this client address already has 3 calls"), std::string::npos) << peer_full.text();
  // Others, and callers without keys, are not held back by them.
  EXPECT_FALSE(enter("b:1", "b"));
  EXPECT_FALSE(enter("", ""));
  EXPECT_EQ(gate.admitted(), 5);
  // A call that leaves gives its connection and peer their room back.
  tickets.pop_front();
  EXPECT_FALSE(enter("a:3", "a"));
}

Caller On(const char* connection) { return Caller{.connection = connection, .peer = ""}; }

TEST(AdmissionGate, CallsAsideFreeTheirPlacesButNotTheirShares) {
  AdmissionGate gate({.workers = 1, .max_queue = 1, .per_connection = 2});
  std::deque<AdmissionGate::Ticket> tickets;
  for (const char* connection : {"a", "a"}) tickets.push_back(std::move(gate.Enter(On(connection))).value());
  // Started calls keep their places whoever comes.
  for (AdmissionGate::Ticket& ticket : tickets) ticket.Started();
  ASSERT_FALSE(gate.Enter(On("b")).ok());
  for (AdmissionGate::Ticket& ticket : tickets) EXPECT_TRUE(ticket.StepAside());
  EXPECT_TRUE(tickets[0].StepAside()) << "stepping aside twice is once";
  EXPECT_EQ(gate.admitted(), 0);
  EXPECT_EQ(gate.aside(), 2);
  // The places are free for others; the connection still holds its share.
  EXPECT_FALSE(gate.Enter(On("a")).ok());
  for (const char* connection : {"b", "c"}) tickets.push_back(std::move(gate.Enter(On(connection))).value());
  // As many aside as there are places: the next keeps its place.
  EXPECT_FALSE(tickets[2].StepAside());
  EXPECT_EQ(gate.admitted(), 2);
  // Leaving from aside frees room aside, not a place.
  tickets.pop_front();
  EXPECT_EQ(gate.aside(), 1);
  EXPECT_EQ(gate.admitted(), 2);
  EXPECT_TRUE(tickets[1].StepAside());
  tickets.clear();
  EXPECT_EQ(gate.admitted() + gate.aside(), 0);
}

// When every place is taken, a connection holding fewer gets the place of
// the newest call not yet started of the connection holding the most (by
// two or more); started calls, and near-equal shares, are left alone.
TEST(AdmissionGate, AFullGateGivesANewcomerThePlaceOfTheLargestHoldersNewestUnstartedCall) {
  AdmissionGate gate({.workers = 1, .max_queue = 5});
  std::vector<std::pair<std::string, AdmissionGate::Ticket>> tickets;
  auto enter = [&](const char* name, const char* connection) -> tts::Error {
    auto ticket = gate.Enter(On(connection));
    if (!ticket.ok()) return ticket.error();
    tickets.emplace_back(name, std::move(ticket).value());
    return tts::Error();
  };
  auto refused = [&] {
    std::vector<std::string> names;
    for (auto& [name, ticket] : tickets) {
      if (const tts::Error err = ticket.Refused()) {
        EXPECT_EQ(err.code(), tts::StatusCode::kResourceExhausted);
        names.push_back(name);
      }
    }
    return names;
  };
  // One connection may take every free place.
  for (const char* name : {"a0", "a1", "a2", "a3", "a4"}) ASSERT_FALSE(enter(name, "a"));
  ASSERT_FALSE(enter("b0", "b"));
  tickets[0].second.Started();
  tickets[1].second.Started();
  EXPECT_TRUE(refused().empty());
  // Full: c (0) takes a4's place (a: 5), then a3's (a: 4, c: 1); b's calls
  // were never the largest holder's.
  ASSERT_FALSE(enter("c0", "c"));
  ASSERT_FALSE(enter("c1", "c"));
  EXPECT_EQ(refused(), (std::vector<std::string>{"a3", "a4"}));
  EXPECT_EQ(gate.admitted(), 6);
  // a holds 3, c 2: within one, nothing is taken.
  const tts::Error busy = enter("c2", "c");
  ASSERT_TRUE(busy);
  EXPECT_NE(busy.text().find("6 calls in progress"), std::string::npos) << busy.text();
  // d takes a2's place; then a (2) holds only started calls and c (2)
  // holds the most of the rest: its newest, c1, goes to e.
  ASSERT_FALSE(enter("d0", "d"));
  EXPECT_EQ(refused(), (std::vector<std::string>{"a2", "a3", "a4"}));
  ASSERT_FALSE(enter("e0", "e"));
  EXPECT_EQ(refused(), (std::vector<std::string>{"a2", "a3", "a4", "c1"}));
  // A refused call holds nothing: it cannot step aside, and its end frees
  // no place twice.
  for (auto& [name, ticket] : tickets) {
    if (name == "a4") {
      EXPECT_FALSE(ticket.StepAside());
    }
  }
  EXPECT_EQ(gate.admitted(), 6);
  tickets.clear();
  EXPECT_EQ(gate.admitted() + gate.aside(), 0);
  // Everyone left: a new connection's calls are all admitted again.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(enter("f", "f"));
}

}  // namespace
}  // namespace tts_server
