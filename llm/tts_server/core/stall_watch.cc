#include "llm/tts_server/core/stall_watch.h"

#include <mutex>
#include <optional>
#include <utility>

namespace tts_server {

StallWatch::StallWatch(std::chrono::milliseconds aside_after, std::chrono::milliseconds timeout, Clock& clock)
    : aside_after_(aside_after.count() > 0 && aside_after < timeout ? aside_after : timeout),
      timeout_(timeout),
      clock_(clock) {}

// One send's watch, shared with its timer.
struct StallWatch::Sending::State {
  State(StallWatch& watch, std::function<bool()> step_aside, std::function<void()> cancel)
      : watch(watch), since(watch.clock_.Now()), step_aside(std::move(step_aside)), cancel(std::move(cancel)) {}

  // Arms the timer for the next step, at `since` + `after`. Under mu.
  void Arm(std::chrono::milliseconds after, const std::shared_ptr<State>& self) {
    timer = watch.clock_.At(since + after, [weak = std::weak_ptr<State>(self)] {
      if (std::shared_ptr<State> state = weak.lock()) state->Fire(state);
    });
  }

  void Fire(const std::shared_ptr<State>& self) {
    std::lock_guard<std::mutex> lock(mu);
    timer.reset();
    if (gone) return;
    if (!asked_aside && watch.aside_after_ < watch.timeout_) {
      asked_aside = true;
      if (step_aside()) return Arm(watch.timeout_, self);
      stalled_for = watch.aside_after_;
    } else {
      stalled_for = watch.timeout_;
    }
    cancel();
  }

  StallWatch& watch;
  const Clock::TimePoint since;
  const std::function<bool()> step_aside;
  const std::function<void()> cancel;
  // The functions are called with mu held, so once `gone` is set none is
  // running or starts.
  mutable std::mutex mu;
  bool gone = false;                         // guarded by mu
  bool asked_aside = false;                  // guarded by mu
  std::chrono::milliseconds stalled_for{0};  // guarded by mu
  std::optional<Clock::TimerId> timer;       // guarded by mu
};

StallWatch::Sending::Sending(StallWatch& watch, std::function<bool()> step_aside, std::function<void()> cancel)
    : state_(std::make_shared<State>(watch, std::move(step_aside), std::move(cancel))) {
  if (watch.timeout_.count() <= 0) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->Arm(watch.aside_after_, state_);
}

StallWatch::Sending::~Sending() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->gone = true;
  if (state_->timer) state_->watch.clock_.Cancel(*state_->timer);
}

std::chrono::milliseconds StallWatch::Sending::stalled_for() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->stalled_for;
}

}  // namespace tts_server
