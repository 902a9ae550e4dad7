/*
 * Counts calls in and out of a fixed number of places under one mutex. Enter checks the caller's
 * shares, then finds a free place or takes one from a larger holder, and returns a Ticket whose
 * destructor calls Leave. A call's state is a Place shared by its ticket and, while it holds a
 * place, the holding_ list. A call that loses its place is only marked refused; its owner learns
 * of it through Refused or its hook, which runs after the gate's mutex is released.
 */
#include "llm/tts_server/core/admission.h"

#include <algorithm>
#include <utility>

namespace tts_server {
namespace {

tts::Error Busy(const std::string& why) {
  return tts::Error::Status(tts::StatusCode::kResourceExhausted, "the service is busy: " + why + "; try again later");
}

}  // namespace

struct AdmissionGate::Ticket::Place {
  explicit Place(Caller caller) : caller(std::move(caller)) {}
  // Guarded by the gate's mu_.
  const Caller caller;
  bool aside = false;
  bool started = false;
  bool refused = false;  // its place went to another call: it holds nothing

  // Held while the hook runs, so clearing the hook waits for a running one to end. The hook must
  // therefore not call WhileWaiting on its own ticket, which would lock this mutex twice.
  std::mutex hook_mu;
  std::function<void()> on_refused;  // guarded by hook_mu

  void RunHook() {
    std::lock_guard<std::mutex> lock(hook_mu);
    if (on_refused) on_refused();
  }
};

AdmissionGate::Ticket::Ticket(Ticket&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), place_(std::move(other.place_)) {}

AdmissionGate::Ticket::~Ticket() {
  if (gate_ != nullptr) gate_->Leave(*this);
}

bool AdmissionGate::Ticket::StepAside() {
  if (gate_ == nullptr) return false;
  std::lock_guard<std::mutex> lock(gate_->mu_);
  if (place_->refused) return false;
  if (place_->aside) return true;
  if (gate_->aside_ >= gate_->capacity()) return false;
  // Only the place is given up: the shares stay counted until Leave.
  ++gate_->aside_;
  --gate_->admitted_;
  place_->aside = true;
  gate_->holding_.remove(place_);
  return true;
}

bool AdmissionGate::Ticket::aside() const {
  if (gate_ == nullptr) return false;
  std::lock_guard<std::mutex> lock(gate_->mu_);
  return place_->aside;
}

void AdmissionGate::Ticket::Started() {
  if (gate_ == nullptr) return;
  std::lock_guard<std::mutex> lock(gate_->mu_);
  place_->started = true;
}

void AdmissionGate::Ticket::WhileWaiting(std::function<void()> cancel) {
  if (gate_ == nullptr) return;
  const bool set = cancel != nullptr;
  {
    std::lock_guard<std::mutex> lock(place_->hook_mu);
    place_->on_refused = std::move(cancel);
  }
  // Refused before the hook was set: the refusal found none to run.
  if (set && Refused()) place_->RunHook();
}

tts::Error AdmissionGate::Ticket::Refused() const {
  if (gate_ == nullptr) return tts::Error();
  std::lock_guard<std::mutex> lock(gate_->mu_);
  if (!place_->refused) return tts::Error();
  return Busy("every place is taken and this call's went to a call of a connection that held fewer");
}

AdmissionGate::AdmissionGate(AdmissionLimits limits)
    : workers_(std::max(1, limits.workers)),
      max_queue_(std::max(0, limits.max_queue)),
      per_connection_(std::max(0, limits.per_connection)),
      per_peer_(std::max(0, limits.per_peer)) {}

tts::Result<AdmissionGate::Ticket> AdmissionGate::Enter(const Caller& caller) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!by_connection_.Within(caller.connection, per_connection_)) {
    return Busy("this connection already has " + std::to_string(per_connection_) +
                " calls in progress, the most one connection may have");
  }
  if (!by_peer_.Within(caller.peer, per_peer_)) {
    return Busy("this client address already has " + std::to_string(per_peer_) +
                " calls in progress, the most one address may have");
  }
  std::shared_ptr<Ticket::Place> taken;
  // Taking a place is tried only at a full gate. It lowers admitted_ and the increment below
  // raises it again, so at capacity 6 the count goes 6, 5, 6.
  if (admitted_ >= capacity() && !(taken = TakePlaceFromTheLargestHolder(caller))) {
    return Busy(std::to_string(admitted_) + " calls in progress (" + std::to_string(workers_) +
                " synthesis workers and " + std::to_string(max_queue_) + " more waiting their turn)");
  }
  ++admitted_;
  CountShares(caller, 1);
  auto place = std::make_shared<Ticket::Place>(caller);
  holding_.push_back(place);
  lock.unlock();
  // Run without mu_, so the hook may call back into the gate; taken keeps the Place alive even if
  // its ticket has gone meanwhile.
  if (taken) taken->RunHook();
  return Ticket(this, std::move(place));
}

std::shared_ptr<AdmissionGate::Ticket::Place> AdmissionGate::TakePlaceFromTheLargestHolder(const Caller& caller) {
  if (caller.connection.empty()) return nullptr;
  const int mine = by_connection_.Of(caller.connection);
  // Of the calls not started of the connections holding at least two more,
  // the newest of the connection holding the most.
  auto taken = holding_.rend();
  // With the strict comparison below, starting at mine + 1 asks for at least two more: a caller
  // holding 2 passes over a connection with 3 and takes from one with 4. The walk is newest first
  // and equal counts do not replace the pick, so it stays that connection's newest.
  int most = mine + 1;
  for (auto it = holding_.rbegin(); it != holding_.rend(); ++it) {
    const Ticket::Place& place = **it;
    if (place.started || place.caller.connection.empty()) continue;
    // Includes calls aside: they add to a connection's size, though only calls in holding_ can
    // lose their place.
    const int calls = by_connection_.Of(place.caller.connection);
    if (calls > most) {
      most = calls;
      taken = it;
    }
  }
  if (taken == holding_.rend()) return nullptr;
  std::shared_ptr<Ticket::Place> place = *taken;
  // A reverse iterator's base is the element after the one it names, so it takes one more step to
  // erase the right one.
  holding_.erase(std::next(taken).base());
  place->refused = true;
  --admitted_;
  CountShares(place->caller, -1);
  return place;
}

void AdmissionGate::CountShares(const Caller& caller, int step) {
  by_connection_.Add(caller.connection, step);
  by_peer_.Add(caller.peer, step);
}

void AdmissionGate::Leave(const Ticket& ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  Ticket::Place& place = *ticket.place_;
  if (place.refused) return;  // counted out when its place was taken
  if (place.aside) {
    --aside_;
  } else {
    --admitted_;
    holding_.remove(ticket.place_);
  }
  CountShares(place.caller, -1);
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
