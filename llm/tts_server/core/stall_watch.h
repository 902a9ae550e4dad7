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
// its place until its deadline. A send that has waited `aside_after` gets
// its step_aside function called, once: it should give the call's place to
// others (SpeechCore::Call::StepAside); when it cannot, the send is
// cancelled at once. A send that has waited `timeout` is cancelled. Cancel
// and step_aside functions are called on the watch's own thread, with the
// watch's lock held (they must not use the watch). Thread-safe.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // A zero or negative `timeout` watches nothing; a zero or negative
  // `aside_after` (or one not shorter than `timeout`) never steps aside.
  StallWatch(std::chrono::milliseconds aside_after, std::chrono::milliseconds timeout);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Watches one send for its lifetime. `cancel` must end the send (e.g. by
  // cancelling its call); both functions must be safe to call from another
  // thread while the Sending lives, and are never called after.
  class Sending {
   public:
    Sending(StallWatch& watch, std::function<bool()> step_aside, std::function<void()> cancel);
    ~Sending();
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;
    // How long the send had waited when it was cancelled for it; zero when
    // it was not.
    std::chrono::milliseconds stalled_for() const;

   private:
    StallWatch& watch_;
    uint64_t id_;
  };

 private:
  struct Entry {
    Clock::time_point since;
    std::function<bool()> step_aside;
    std::function<void()> cancel;
    bool asked_aside = false;
    std::chrono::milliseconds stalled_for{0};
  };
  void Watch();

  const std::chrono::milliseconds aside_after_;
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
