#include "llm/tts_server/core/live_sessions.h"

#include <algorithm>
#include <utility>

namespace tts_server {
namespace {

bool Within(const std::map<std::string, int>& counts, const std::string& key, int limit) {
  if (key.empty() || limit <= 0) return true;
  auto it = counts.find(key);
  return it == counts.end() || it->second < limit;
}

void Count(std::map<std::string, int>& counts, const std::string& key, int step) {
  if (key.empty()) return;
  if ((counts[key] += step) == 0) counts.erase(key);
}

tts::Error TooMany(const std::string& who, int limit) {
  return tts::Error::Status(tts::StatusCode::kResourceExhausted,
                            "the service is busy: " + who + " already has " + std::to_string(limit) +
                                " live sessions open, the most it may have; end one or try again later");
}

}  // namespace

LiveSessions::Pass::Pass(Pass&& other) noexcept
    : sessions_(std::exchange(other.sessions_, nullptr)), caller_(std::move(other.caller_)) {}

LiveSessions::Pass::~Pass() {
  if (sessions_ != nullptr) sessions_->Close(caller_);
}

LiveSessions::LiveSessions(int per_connection, int per_peer)
    : per_connection_(std::max(0, per_connection)), per_peer_(std::max(0, per_peer)) {}

tts::Result<LiveSessions::Pass> LiveSessions::Open(const Caller& caller) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Within(by_connection_, caller.connection, per_connection_)) return TooMany("this connection", per_connection_);
  if (!Within(by_peer_, caller.peer, per_peer_)) return TooMany("this client address", per_peer_);
  Count(by_connection_, caller.connection, 1);
  Count(by_peer_, caller.peer, 1);
  ++open_;
  return Pass(this, caller);
}

int LiveSessions::open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

void LiveSessions::Close(const Caller& caller) {
  std::lock_guard<std::mutex> lock(mu_);
  Count(by_connection_, caller.connection, -1);
  Count(by_peer_, caller.peer, -1);
  --open_;
}

}  // namespace tts_server
