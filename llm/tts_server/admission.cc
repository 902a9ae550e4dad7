/*
 * Admits calls by a count of active turns and a queue of tickets, both guarded by one mutex. Enter
 * either takes a free place, refuses, or queues a ticket and waits until it is at the front and a
 * place is free. The Turn it returns gives the place back through Leave when destroyed, so the
 * gate must outlive its turns.
 */
#include "llm/tts_server/admission.h"

#include <algorithm>
#include <chrono>

namespace tts_server {

// A moved-from Turn holds null, so a place is given back once however often the Turn is moved.
AdmissionGate::Turn::~Turn() {
  if (gate_ != nullptr) gate_->Leave();
}

// At least one call may be active, or no waiter would ever be admitted. A max_waiting of 0 or less
// means no queue.
AdmissionGate::AdmissionGate(int max_active, int max_waiting)
    : max_active_(std::max(1, max_active)), max_waiting_(std::max(0, max_waiting)) {}

tts::Result<AdmissionGate::Turn> AdmissionGate::Enter(const std::function<tts::Error()>& gave_up) {
  constexpr auto kPollInterval = std::chrono::milliseconds(20);
  std::unique_lock<std::mutex> lock(mu_);
  // A free place alone is not enough: a newcomer must not overtake calls already queued.
  if (queue_.empty() && active_ < max_active_) {
    ++active_;
    return Turn(this);
  }
  if (static_cast<int>(queue_.size()) >= max_waiting_) {
    return tts::Error::Status(tts::StatusCode::kResourceExhausted,
                              "the service is busy: " + std::to_string(active_) +
                                  " calls synthesizing and " + std::to_string(queue_.size()) +
                                  " waiting; try again later");
  }
  const uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  for (;;) {
    if (queue_.front() == ticket && active_ < max_active_) {
      queue_.pop_front();
      ++active_;
      turn_freed_.notify_all();  // the next in line may fit too
      return Turn(this);
    }
    // The time limit makes gave_up run even when no turn is freed. Early wake-ups do no harm, as
    // the loop tests the condition again.
    turn_freed_.wait_for(lock, kPollInterval);
    // Run without the lock, so a slow callback does not hold up other calls. An error from it wins
    // even if a turn came free meanwhile.
    lock.unlock();
    tts::Error err = gave_up();
    lock.lock();
    if (err) {
      queue_.remove(ticket);
      // If this ticket was at the front, the one behind it may now be admitted.
      turn_freed_.notify_all();
      return err;
    }
  }
}

void AdmissionGate::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  --active_;
  turn_freed_.notify_all();
}

int AdmissionGate::active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_;
}

int AdmissionGate::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(queue_.size());
}

}  // namespace tts_server
