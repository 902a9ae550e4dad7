#include "llm/tts_server/core/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tts_server {
namespace {

class Steady final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  TimerId At(TimePoint at, std::function<void()> fire) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    const TimerId id = ++last_id_;
    const bool earliest = timers_.empty() || at < timers_.begin()->first.first;
    timers_.emplace(std::make_pair(at, id), std::move(fire));
    if (earliest) changed_.notify_one();
    return id;
  }

  void Cancel(TimerId id) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(timers_, [id](const auto& timer) { return timer.first.second == id; });
  }

 private:
  // The process keeps this clock (and its thread) to its end: a timer may be
  // armed by anything, up to the last moment.
  [[noreturn]] void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto next = timers_.begin();
      // A copy: while this waits, the timer may be cancelled and its entry
      // gone.
      const TimePoint due = next->first.first;
      if (due > Now()) {
        changed_.wait_until(lock, due);
        continue;
      }
      std::function<void()> fire = std::move(next->second);
      timers_.erase(next);
      lock.unlock();
      fire();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  // By when, then by id: the order they were armed in.
  std::map<std::pair<TimePoint, TimerId>, std::function<void()>> timers_;  // guarded by mu_
  TimerId last_id_ = 0;                                                    // guarded by mu_
  std::thread thread_;                                                     // guarded by mu_
};

}  // namespace

Clock& SteadyClock() {
  static Steady* const clock = new Steady();  // never destroyed: see Run
  return *clock;
}

}  // namespace tts_server
