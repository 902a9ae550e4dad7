/*
 * Admits a session by checking both of the caller's counts and raising them under one lock, and
 * hands back a Pass whose destructor lowers them again. A Pass keeps a raw pointer to its
 * LiveSessions, so it must not outlive it.
 */
#include "llm/tts_server/core/live_sessions.h"

#include <algorithm>
#include <utility>

namespace tts_server {
namespace {

tts::Error TooMany(const std::string& who, int limit) {
  return tts::Error::Status(tts::StatusCode::kResourceExhausted,
                            "the service is busy: " + who + " already has " + std::to_string(limit) +
                                " live sessions open, the most it may have; end one or try again later");
}

}  // namespace

// Nulling the source makes its destructor skip Close. Open needs this: its temporary Pass dies
// while mu_ is still held, and Close would lock mu_ again.
LiveSessions::Pass::Pass(Pass&& other) noexcept
    : sessions_(std::exchange(other.sessions_, nullptr)), caller_(std::move(other.caller_)) {}

LiveSessions::Pass::~Pass() {
  if (sessions_ != nullptr) sessions_->Close(caller_);
}

LiveSessions::LiveSessions(int per_connection, int per_peer)
    : per_connection_(std::max(0, per_connection)), per_peer_(std::max(0, per_peer)) {}

tts::Result<LiveSessions::Pass> LiveSessions::Open(const Caller& caller) {
  std::lock_guard<std::mutex> lock(mu_);
  // Both limits are checked before either count changes, so a refusal has nothing to undo.
  if (!by_connection_.Within(caller.connection, per_connection_)) return TooMany("this connection", per_connection_);
  if (!by_peer_.Within(caller.peer, per_peer_)) return TooMany("this client address", per_peer_);
  by_connection_.Add(caller.connection, 1);
  by_peer_.Add(caller.peer, 1);
  ++open_;
  return Pass(this, caller);
}

int LiveSessions::open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

void LiveSessions::Close(const Caller& caller) {
  std::lock_guard<std::mutex> lock(mu_);
  by_connection_.Add(caller.connection, -1);
  by_peer_.Add(caller.peer, -1);
  --open_;
}

}  // namespace tts_server
