#include "llm/tts_server/core/stall_watch.h"

#include <algorithm>
#include <vector>

namespace tts_server {

StallWatch::StallWatch(std::chrono::milliseconds aside_after, std::chrono::milliseconds timeout)
    : aside_after_(aside_after.count() > 0 && aside_after < timeout ? aside_after : timeout), timeout_(timeout) {
  if (timeout_.count() > 0) thread_ = std::thread([this] { Watch(); });
}

StallWatch::~StallWatch() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

StallWatch::Sending::Sending(StallWatch& watch, std::function<bool()> step_aside, std::function<void()> cancel)
    : watch_(watch) {
  std::lock_guard<std::mutex> lock(watch_.mu_);
  id_ = watch_.next_id_++;
  // Its deadlines are after every one already watched: no need to wake the
  // watch.
  if (watch_.timeout_.count() > 0) {
    watch_.sends_[id_] = Entry{.since = Clock::now(), .step_aside = std::move(step_aside), .cancel = std::move(cancel)};
  }
}

StallWatch::Sending::~Sending() {
  // The watch calls out with the lock held, so once the entry is gone no
  // call can be running or start.
  std::lock_guard<std::mutex> lock(watch_.mu_);
  watch_.sends_.erase(id_);
}

std::chrono::milliseconds StallWatch::Sending::stalled_for() const {
  std::lock_guard<std::mutex> lock(watch_.mu_);
  auto it = watch_.sends_.find(id_);
  return it != watch_.sends_.end() ? it->second.stalled_for : std::chrono::milliseconds(0);
}

void StallWatch::Watch() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    Clock::time_point next = now + aside_after_;
    for (auto& [id, entry] : sends_) {
      if (entry.stalled_for.count() > 0) continue;
      const auto waited = now - entry.since;
      if (!entry.asked_aside && aside_after_ < timeout_ && waited >= aside_after_) {
        entry.asked_aside = true;
        if (!entry.step_aside()) {
          entry.stalled_for = aside_after_;
          entry.cancel();
          continue;
        }
      }
      if (waited >= timeout_) {
        entry.stalled_for = timeout_;
        entry.cancel();
        continue;
      }
      next = std::min(next, entry.since + (entry.asked_aside ? timeout_ : aside_after_));
    }
    changed_.wait_until(lock, next);
  }
}

}  // namespace tts_server
