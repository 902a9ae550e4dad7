#include "llm/tts_server/core/presence_count.h"

namespace tts_server {

PresenceCount::~PresenceCount() {
  std::unique_lock<std::mutex> lock(mu_);
  none_left_.wait(lock, [this] { return present_ == 0; });
}

PresenceCount::Presence::Presence(PresenceCount& count) : count_(count) {
  std::lock_guard<std::mutex> lock(count_.mu_);
  ++count_.present_;
}

PresenceCount::Presence::~Presence() {
  std::lock_guard<std::mutex> lock(count_.mu_);
  // Under the lock: once the count's owner sees none left, it may go.
  if (--count_.present_ == 0) count_.none_left_.notify_all();
}

}  // namespace tts_server
