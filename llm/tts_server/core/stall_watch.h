#ifndef LLM_TTS_SERVER_CORE_STALL_WATCH_H_
#define LLM_TTS_SERVER_CORE_STALL_WATCH_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tts_server {

// Notices sends that do not complete: a client that reads nothing leaves
// its call's next message waiting, and the call would hold its buffer and
// its place until its deadline. A Send that has waited `timeout` gets its
// cancel function called, once, on the watch's own thread. Thread-safe.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // A zero or negative `timeout` watches nothing.
  explicit StallWatch(std::chrono::milliseconds timeout);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Watches one send for its lifetime. `cancel` must end the send (e.g. by
  // cancelling its call) and be safe to call from another thread while the
  // Sending lives; it is never called after.
  class Sending {
   public:
    Sending(StallWatch& watch, std::function<void()> cancel);
    ~Sending();
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;
    // Whether the send was cancelled for waiting too long.
    bool stalled() const;

   private:
    StallWatch& watch_;
    uint64_t id_;
  };

 private:
  struct Entry {
    Clock::time_point since;
    std::function<void()> cancel;
    bool stalled = false;
  };
  void Watch();

  const std::chrono::milliseconds timeout_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<uint64_t, Entry> sends_;  // guarded by mu_
  uint64_t next_id_ = 0;             // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  std::thread thread_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_CORE_STALL_WATCH_H_
