#ifndef LLM_TTS_SERVER_TESTING_MANUAL_CLOCK_H_
#define LLM_TTS_SERVER_TESTING_MANUAL_CLOCK_H_

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "llm/tts_server/core/clock.h"

namespace tts_server::testing {

// A clock that stands still until a test advances it; the timers that come
// due run on the advancing thread, in order. Thread-safe.
class ManualClock final : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  TimerId At(TimePoint at, std::function<void()> fire) override {
    std::lock_guard<std::mutex> lock(mu_);
    const TimerId id = ++last_id_;
    timers_.emplace(std::make_pair(at, id), std::move(fire));
    return id;
  }

  void Cancel(TimerId id) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(timers_, [id](const auto& timer) { return timer.first.second == id; });
  }

  // Moves time on by `by`, running each timer due by then at its own time.
  void Advance(std::chrono::steady_clock::duration by) {
    std::unique_lock<std::mutex> lock(mu_);
    const TimePoint until = now_ + by;
    while (!timers_.empty() && timers_.begin()->first.first <= until) {
      const auto next = timers_.begin();
      now_ = std::max(now_, next->first.first);
      std::function<void()> fire = std::move(next->second);
      timers_.erase(next);
      lock.unlock();
      fire();
      lock.lock();
    }
    now_ = until;
  }

  // Timers armed and not yet run or cancelled.
  size_t armed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return timers_.size();
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_{std::chrono::hours(1)};
  std::map<std::pair<TimePoint, TimerId>, std::function<void()>> timers_;
  TimerId last_id_ = 0;
};

}  // namespace tts_server::testing

#endif  // LLM_TTS_SERVER_TESTING_MANUAL_CLOCK_H_
