#ifndef LLM_TTS_LIVE_SIGNAL_WATCH_H_
#define LLM_TTS_LIVE_SIGNAL_WATCH_H_

#include <functional>
#include <memory>
#include <thread>

#include "llm/base/error.h"
#include "llm/tts_live/wake_pipe.h"

namespace tts {

// Turns the signals that stop a program from its terminal or supervisor
// into calls on a thread of the watch's own, where any code may run: the
// handlers only write the signal's number to a pipe.
class SignalWatch {
 public:
  struct Actions {
    std::function<void()> interrupt;       // the first SIGINT
    std::function<void(int signal)> stop;  // each later SIGINT, and SIGTERM, SIGHUP
  };

  // Installs handlers for SIGINT, SIGTERM and SIGHUP (system calls restart
  // where they can) unless a signal is ignored, ignores SIGPIPE (a write to
  // a closed pipe then fails with EPIPE, for the writer to report), and
  // starts the thread. One watch at a time in a process. Fails with
  // "signal watch: <cause>" when one runs already or no pipe or thread can
  // be had. Not thread-safe against other changes of these signals.
  static Result<std::unique_ptr<SignalWatch>> Start(Actions actions);

  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  // Puts back the signals' earlier dispositions, then ends the thread
  // (waiting for an action under way). Must not run on the watch's thread.
  ~SignalWatch();

 private:
  explicit SignalWatch(Actions actions) : actions_(std::move(actions)) {}
  void Watch();

  const Actions actions_;
  WakePipe signals_;
  WakePipe stop_;
  std::thread thread_;
};

// Ends the process as `signal` does by default: its default action put
// back, the signal unblocked for this thread and raised; _exit(128 +
// signal) should that not end it. For a process that caught the signal and
// now means to die by it, so that its parent (a shell) sees how it ended.
// Async-signal-safe.
[[noreturn]] void EndBySignal(int signal);

}  // namespace tts

#endif  // LLM_TTS_LIVE_SIGNAL_WATCH_H_
