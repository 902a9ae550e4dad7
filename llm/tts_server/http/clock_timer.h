#ifndef LLM_TTS_SERVER_HTTP_CLOCK_TIMER_H_
#define LLM_TTS_SERVER_HTTP_CLOCK_TIMER_H_

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "llm/tts_server/core/clock.h"

namespace tts_server {

// A one-shot timer of the service's clock whose handler runs on an Asio
// executor (a connection's io thread): the door's waits on a client (a
// start that does not come, a write it does not read, a call that must
// step aside) are timed by the same clock as the core's, so tests drive
// them instead of sleeping.
//
// Not thread-safe: arm, cancel and destroy it on the executor's thread,
// where its handler runs too. The clock must outlive it.
class ClockTimer {
 public:
  ClockTimer(Clock& clock, boost::asio::any_io_executor executor);
  ~ClockTimer();  // cancels
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  // Runs `fire` on the executor once `after` has passed on the clock,
  // unless the timer is cancelled or armed again first; replaces what was
  // armed, which then never runs. `fire` is dropped (with what it holds)
  // once it has run or can no longer run.
  void ArmAfter(Clock::TimePoint::duration after, std::function<void()> fire);

  // From now on, what was armed does not run.
  void Cancel();

  // Whether something is armed that has not run yet.
  bool armed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_HTTP_CLOCK_TIMER_H_
