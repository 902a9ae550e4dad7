#include "llm/tts_server/core/stall_watch.h"

#include <algorithm>
#include <vector>

namespace tts_server {

StallWatch::StallWatch(std::chrono::milliseconds timeout) : timeout_(timeout) {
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

StallWatch::Sending::Sending(StallWatch& watch, std::function<void()> cancel) : watch_(watch) {
  std::lock_guard<std::mutex> lock(watch_.mu_);
  id_ = watch_.next_id_++;
  // Its deadline is after every one already watched: no need to wake the
  // watch.
  if (watch_.timeout_.count() > 0) watch_.sends_[id_] = Entry{Clock::now(), std::move(cancel)};
}

StallWatch::Sending::~Sending() {
  // The watch cancels with the lock held, so once the entry is gone no
  // cancel can be running or start.
  std::lock_guard<std::mutex> lock(watch_.mu_);
  watch_.sends_.erase(id_);
}

bool StallWatch::Sending::stalled() const {
  std::lock_guard<std::mutex> lock(watch_.mu_);
  auto it = watch_.sends_.find(id_);
  return it != watch_.sends_.end() && it->second.stalled;
}

void StallWatch::Watch() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    Clock::time_point next = now + timeout_;
    for (auto& [id, entry] : sends_) {
      if (entry.stalled) continue;
      if (now - entry.since >= timeout_) {
        entry.stalled = true;
        entry.cancel();
      } else {
        next = std::min(next, entry.since + timeout_);
      }
    }
    changed_.wait_until(lock, next);
  }
}

}  // namespace tts_server
