#ifndef LLM_TTS_SERVER_CORE_STALL_WATCH_H_
#define LLM_TTS_SERVER_CORE_STALL_WATCH_H_

#include <chrono>
#include <functional>
#include <memory>

#include "llm/tts_server/core/clock.h"

namespace tts_server {

// Notices sends that do not complete: a client that reads nothing leaves
// its call's next message waiting, and the call would hold its buffer and
// its place until its deadline. A send that has waited `aside_after` gets
// its step_aside function called, once: it should give the call's place to
// others (SpeechCore::Call::StepAside); when it cannot, the send is
// cancelled at once. A send that has waited `timeout` is cancelled. The
// waits are timers of `clock`: the functions are called on its thread,
// never after the Sending is gone. Thread-safe.
class StallWatch {
 public:
  // A zero or negative `timeout` watches nothing; a zero or negative
  // `aside_after` (or one not shorter than `timeout`) never steps aside.
  // `clock` is borrowed and must outlive the watch and its sends.
  StallWatch(std::chrono::milliseconds aside_after, std::chrono::milliseconds timeout, Clock& clock = SteadyClock());
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Watches one send for its lifetime. `cancel` must end the send (e.g. by
  // cancelling its call); both functions must be safe to call from another
  // thread while the Sending lives, and must not use the Sending.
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
    struct State;
    std::shared_ptr<State> state_;
  };

 private:
  const std::chrono::milliseconds aside_after_;
  const std::chrono::milliseconds timeout_;
  Clock& clock_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_CORE_STALL_WATCH_H_
