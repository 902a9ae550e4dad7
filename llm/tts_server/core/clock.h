#ifndef LLM_TTS_SERVER_CORE_CLOCK_H_
#define LLM_TTS_SERVER_CORE_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <functional>

namespace tts_server {

// Time and timers for the service's waits: a call that waits for something
// arms a timer instead of keeping a thread. Tests substitute a clock they
// advance themselves (testing/manual_clock.h). Thread-safe.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using TimerId = uint64_t;

  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // Calls `fire` once, at `at` or soon after (at once when `at` has passed),
  // unless the timer is cancelled first. It runs on the clock's own thread,
  // with no lock of the clock's held: it must be quick and must not wait;
  // it may arm and cancel timers.
  virtual TimerId At(TimePoint at, std::function<void()> fire) = 0;

  // From when this returns, `id`'s fire does not start (it may be running
  // on the clock's thread now). An id that fired or was cancelled already
  // is ignored.
  virtual void Cancel(TimerId id) = 0;
};

// The machine's steady clock. Its timers run on one thread, started with
// the first timer and kept for the life of the process.
Clock& SteadyClock();

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_CORE_CLOCK_H_
