#include "llm/tts_server/core/admission.h"

#include <algorithm>
#include <utility>

namespace tts_server {
namespace {

tts::Error Busy(const std::string& why) {
  return tts::Error::Status(tts::StatusCode::kResourceExhausted, "the service is busy: " + why + "; try again later");
}

// Counts one more call of `key` unless it holds `limit` already; an empty
// key or a zero limit counts nothing.
bool Within(const std::map<std::string, int>& counts, const std::string& key, int limit) {
  if (key.empty() || limit <= 0) return true;
  auto it = counts.find(key);
  return it == counts.end() || it->second < limit;
}

void Count(std::map<std::string, int>& counts, const std::string& key, int limit, int step) {
  if (key.empty() || limit <= 0) return;
  if ((counts[key] += step) == 0) counts.erase(key);
}

}  // namespace

AdmissionGate::Ticket::Ticket(Ticket&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), caller_(std::move(other.caller_)), aside_(other.aside_) {}

AdmissionGate::Ticket::~Ticket() {
  if (gate_ != nullptr) gate_->Leave(*this);
}

bool AdmissionGate::Ticket::StepAside() {
  if (gate_ == nullptr || aside_) return gate_ != nullptr;
  std::lock_guard<std::mutex> lock(gate_->mu_);
  if (gate_->aside_ >= gate_->capacity()) return false;
  ++gate_->aside_;
  --gate_->admitted_;
  aside_ = true;
  return true;
}

AdmissionGate::AdmissionGate(AdmissionLimits limits)
    : workers_(std::max(1, limits.workers)),
      max_queue_(std::max(0, limits.max_queue)),
      per_connection_(std::max(0, limits.per_connection)),
      per_peer_(std::max(0, limits.per_peer)) {}

tts::Result<AdmissionGate::Ticket> AdmissionGate::Enter(const Caller& caller) {
  std::lock_guard<std::mutex> lock(mu_);
  if (admitted_ >= capacity()) {
    return Busy(std::to_string(admitted_) + " calls in progress (" + std::to_string(workers_) +
                " synthesis workers and " + std::to_string(max_queue_) + " more waiting their turn)");
  }
  if (!Within(by_connection_, caller.connection, per_connection_)) {
    return Busy("this connection already has " + std::to_string(per_connection_) +
                " calls in progress, the most one connection may have");
  }
  if (!Within(by_peer_, caller.peer, per_peer_)) {
    return Busy("this client address already has " + std::to_string(per_peer_) +
                " calls in progress, the most one address may have");
  }
  ++admitted_;
  Count(by_connection_, caller.connection, per_connection_, 1);
  Count(by_peer_, caller.peer, per_peer_, 1);
  return Ticket(this, caller);
}

void AdmissionGate::Leave(const Ticket& ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  --(ticket.aside_ ? aside_ : admitted_);
  Count(by_connection_, ticket.caller_.connection, per_connection_, -1);
  Count(by_peer_, ticket.caller_.peer, per_peer_, -1);
}

int AdmissionGate::admitted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return admitted_;
}

int AdmissionGate::aside() const {
  std::lock_guard<std::mutex> lock(mu_);
  return aside_;
}

}  // namespace tts_server
