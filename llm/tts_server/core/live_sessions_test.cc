#include "llm/tts_server/core/live_sessions.h"

#include <deque>
#include <string>

#include <gtest/gtest.h>

namespace tts_server {
namespace {

// Opens sessions in order and says what each got: "" when it opened, the
// refusal's message otherwise.
class Opener {
 public:
  explicit Opener(LiveSessions& sessions) : sessions_(sessions) {}
  std::string Open(std::string connection, std::string peer) {
    auto pass = sessions_.Open({.connection = std::move(connection), .peer = std::move(peer)});
    if (!pass.ok()) {
      EXPECT_EQ(pass.error().code(), tts::StatusCode::kResourceExhausted);
      return pass.error().FindStatus()->message;
    }
    passes.push_back(std::move(pass).value());
    return "";
  }
  std::deque<LiveSessions::Pass> passes;

 private:
  LiveSessions& sessions_;
};

TEST(LiveSessions, AConnectionAndAnAddressOpenOnlyTheirShare) {
  LiveSessions sessions(/*per_connection=*/2, /*per_peer=*/3);
  Opener opener(sessions);
  const std::string by_connection =
      "the service is busy: this connection already has 2 live sessions open, the most it may have; end one or "
      "try again later";
  const std::string by_address =
      "the service is busy: this client address already has 3 live sessions open, the most it may have; end one "
      "or try again later";
  EXPECT_EQ(opener.Open("c1", "p1"), "");
  EXPECT_EQ(opener.Open("c1", "p1"), "");
  EXPECT_EQ(opener.Open("c1", "p1"), by_connection);
  EXPECT_EQ(opener.Open("c2", "p1"), "");
  EXPECT_EQ(opener.Open("c3", "p1"), by_address);
  // Another address, and callers without keys (a unix socket), are not held
  // back by them.
  EXPECT_EQ(opener.Open("c4", "p2"), "");
  EXPECT_EQ(opener.Open("", ""), "");
  EXPECT_EQ(opener.Open("", ""), "");
  EXPECT_EQ(sessions.open(), 6);
  // A session that ends gives its share back, and only its own.
  opener.passes.pop_front();  // c1, p1
  EXPECT_EQ(opener.Open("c1", "p1"), "");
  EXPECT_EQ(opener.Open("c1", "p1"), by_connection);
  EXPECT_EQ(opener.Open("c5", "p1"), by_address);
  opener.passes.clear();
  EXPECT_EQ(sessions.open(), 0);
}

TEST(LiveSessions, ZeroMeansNoLimit) {
  LiveSessions sessions(0, 0);
  Opener opener(sessions);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(opener.Open("c", "p"), "");
  EXPECT_EQ(sessions.open(), 500);
}

}  // namespace
}  // namespace tts_server
