/*
 * Carries a signal from its handler through a pipe to a thread that runs the caller's action for
 * it. Start claims active_pipe, starts the thread and only then installs the handlers; the
 * destructor restores the signals, stops and joins the thread, and gives up the claim last. That
 * claim also guards the process-wide tables of earlier dispositions, which have room for one
 * watch.
 */
#include "llm/tts_live/signal_watch.h"

#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <system_error>

namespace tts {
namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kIgnored = SIGPIPE;

// The running watch's pipe, for the handler.
std::atomic<const WakePipe*> active_pipe{nullptr};
static_assert(std::atomic<const WakePipe*>::is_always_lock_free, "read in a signal handler");

// What each signal did before the watch, put back when it ends.
struct sigaction previous[std::size(kWatched) + 1];
// Slots 0 to 2 follow kWatched and slot 3 is SIGPIPE. False where the signal was left alone, so
// that restoring skips it.
bool installed[std::size(kWatched) + 1];

// May interrupt any code, so it is limited to a lock-free load and Notify. The watched numbers fit
// in the one byte sent.
void OnSignal(int signal) {
  if (const WakePipe* pipe = active_pipe.load()) pipe->Notify(static_cast<unsigned char>(signal));
}

void RestoreSignals() {
  for (size_t i = 0; i <= std::size(kWatched); ++i) {
    const int signal = i < std::size(kWatched) ? kWatched[i] : kIgnored;
    if (installed[i]) sigaction(signal, &previous[i], nullptr);
    installed[i] = false;
  }
}

}  // namespace

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(Actions actions) {
  std::unique_ptr<SignalWatch> watch(new SignalWatch(std::move(actions)));
  if (Error err = watch->signals_.Open()) return Error::Wrap("signal watch", err);
  if (Error err = watch->stop_.Open()) return Error::Wrap("signal watch", err);
  const WakePipe* none = nullptr;
  // Compares and claims in one step, so of two concurrent calls only one wins. The loser has no
  // thread, and its destructor therefore leaves the running watch's signals alone.
  if (!active_pipe.compare_exchange_strong(none, &watch->signals_)) {
    return Error::New("signal watch: one is running already");
  }
  try {
    // Started before any handler is installed, so a failure here has no disposition to undo, only
    // the claim.
    watch->thread_ = std::thread(&SignalWatch::Watch, watch.get());
  } catch (const std::system_error& e) {
    active_pipe.store(nullptr);
    return Error::New(std::string("signal watch: ") + e.what());
  }

  struct sigaction handle {};
  handle.sa_handler = OnSignal;
  handle.sa_flags = SA_RESTART;
  sigemptyset(&handle.sa_mask);
  for (size_t i = 0; i < std::size(kWatched); ++i) {
    // A signal ignored when the program started (nohup, a shell's
    // background job) stays ignored.
    installed[i] = sigaction(kWatched[i], nullptr, &previous[i]) == 0 && previous[i].sa_handler != SIG_IGN &&
                   sigaction(kWatched[i], &handle, nullptr) == 0;
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  installed[std::size(kWatched)] = sigaction(kIgnored, &ignore, &previous[std::size(kWatched)]) == 0;
  return watch;
}

SignalWatch::~SignalWatch() {
  if (!thread_.joinable()) return;  // never started: nothing installed
  // Handlers go first, so that later signals take their earlier effect. The claim is dropped only
  // after the join, while the pipes still exist.
  RestoreSignals();
  stop_.Notify();
  thread_.join();
  active_pipe.store(nullptr);
}

void SignalWatch::Watch() {
  int interrupts = 0;
  const int top = std::max(signals_.read_fd(), stop_.read_fd()) + 1;
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(signals_.read_fd(), &readable);
    FD_SET(stop_.read_fd(), &readable);
    if (select(top, &readable, nullptr, nullptr, nullptr) < 0) {
      // A handler can interrupt select in spite of SA_RESTART.
      if (errno == EINTR) continue;
      return;  // cannot happen with two valid descriptors
    }
    // Checked before the signals: once the watch is ending, bytes still in the other pipe are not
    // acted on.
    if (FD_ISSET(stop_.read_fd(), &readable)) return;
    unsigned char got[16];
    // Anything beyond 16 bytes keeps the pipe readable, so the next select returns at once for the
    // rest.
    const int n = signals_.Drain(got, sizeof got);
    for (int i = 0; i < n; ++i) {
      const int signal = got[i];
      // Only a SIGINT raises the count. SIGINT, SIGINT, SIGTERM gives interrupt(), stop(SIGINT),
      // stop(SIGTERM). The first SIGINT is used up even when no interrupt action is set; it does
      // not fall through to stop.
      if (signal == SIGINT && interrupts++ == 0) {
        if (actions_.interrupt) actions_.interrupt();
      } else if (actions_.stop) {
        actions_.stop(signal);
      }
    }
  }
}

void EndBySignal(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  // Must precede the unblocking: a pending instance is delivered as soon as it is unblocked and
  // would otherwise run the old handler.
  sigaction(signal, &fallback, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace tts
