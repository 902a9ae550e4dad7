#include "llm/tts_server/http/clock_timer.h"

#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

namespace tts_server {

// Shared with the clock's callback, which may outlive the timer; but for
// `clock`, `executor` and what `mu` guards, touched on the executor's
// thread only.
struct ClockTimer::State {
  State(Clock& clock, boost::asio::any_io_executor executor) : clock(clock), executor(std::move(executor)) {}
  Clock& clock;
  const boost::asio::any_io_executor executor;
  std::mutex mu;
  // False once the timer is gone: its executor (and the io_context behind
  // it) may go too, so the clock's thread posts nothing more to it.
  bool owned = true;        // guarded by mu
  uint64_t generation = 0;  // of the arming whose fire may run
  Clock::TimerId id = 0;    // 0: none armed on the clock
  std::function<void()> fire;
};

ClockTimer::ClockTimer(Clock& clock, boost::asio::any_io_executor executor)
    : state_(std::make_shared<State>(clock, std::move(executor))) {}

ClockTimer::~ClockTimer() {
  Cancel();
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->owned = false;
}

void ClockTimer::ArmAfter(Clock::TimePoint::duration after, std::function<void()> fire) {
  Cancel();
  State& state = *state_;
  state.fire = std::move(fire);
  const uint64_t generation = state.generation;
  // The clock's thread only hands over to the executor, which decides:
  // a cancel there wins over a fire already on its way.
  state.id = state.clock.At(state.clock.Now() + after, [weak = std::weak_ptr<State>(state_), generation] {
    std::shared_ptr<State> held = weak.lock();
    if (held == nullptr) return;
    std::lock_guard<std::mutex> lock(held->mu);
    if (!held->owned) return;
    boost::asio::post(held->executor, [held, generation] {
      if (held->generation != generation || !held->fire) return;
      held->id = 0;
      std::function<void()> fire = std::exchange(held->fire, nullptr);
      fire();
    });
  });
}

void ClockTimer::Cancel() {
  State& state = *state_;
  if (state.id != 0) state.clock.Cancel(state.id);
  state.id = 0;
  ++state.generation;
  state.fire = nullptr;
}

bool ClockTimer::armed() const { return static_cast<bool>(state_->fire); }

}  // namespace tts_server
