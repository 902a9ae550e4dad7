/*
 * Raises real signals in the test process and, for the fatal case, in a forked child. Actions run
 * on the watch's thread, so the first test polls with WaitFor for their effects and shares its
 * records through an atomic and a mutex. Dispositions noted before the watch starts are compared
 * with those after it is destroyed.
 */
#include "llm/tts_live/signal_watch.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tts {
namespace {

// Polls for about ten seconds at most (2000 times 5 ms), then asks once more, so a condition met
// during the last sleep still counts.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// Passing a null new action makes sigaction only report the current one.
void* Disposition(int signal) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  return reinterpret_cast<void*>(current.sa_handler);
}

// The first SIGINT interrupts, a later one and SIGTERM or SIGHUP stop;
// SIGPIPE is ignored meanwhile; afterwards every signal is as it was.
TEST(SignalWatch, FirstInterruptThenStopsAndPutsEverythingBack) {
  std::atomic<int> interrupts{0};
  std::mutex mu;
  std::vector<int> stops;
  // Returns a copy made under the lock, since the watch's thread may be appending.
  auto stopped = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return stops;
  };
  void* const before[] = {Disposition(SIGINT), Disposition(SIGTERM), Disposition(SIGHUP), Disposition(SIGPIPE)};
  {
    auto watch = SignalWatch::Start({[&] { ++interrupts; },
                                     [&](int signal) {
                                       std::lock_guard<std::mutex> lock(mu);
                                       stops.push_back(signal);
                                     }});
    ASSERT_TRUE(watch.ok()) << watch.error().text();
    EXPECT_EQ(Disposition(SIGPIPE), reinterpret_cast<void*>(SIG_IGN));
    // The refused watch is destroyed at once; the signals raised below show that this did not
    // disturb the first one's handlers.
    EXPECT_FALSE(SignalWatch::Start({}).ok()) << "two watches at once";

    raise(SIGINT);
    // Waiting here keeps the two SIGINTs apart, so that the count can be checked between them.
    ASSERT_TRUE(WaitFor([&] { return interrupts == 1; }));
    EXPECT_TRUE(stopped().empty());
    raise(SIGINT);
    ASSERT_TRUE(WaitFor([&] { return stopped().size() == 1; }));
    raise(SIGTERM);
    // Raised without a wait in between: the pipe keeps their order, which the expected list relies
    // on.
    raise(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return stopped().size() == 3; }));
    EXPECT_EQ(stopped(), (std::vector<int>{SIGINT, SIGTERM, SIGHUP}));
    EXPECT_EQ(interrupts.load(), 1);
  }
  EXPECT_EQ(Disposition(SIGINT), before[0]);
  EXPECT_EQ(Disposition(SIGTERM), before[1]);
  EXPECT_EQ(Disposition(SIGHUP), before[2]);
  EXPECT_EQ(Disposition(SIGPIPE), before[3]);
  auto again = SignalWatch::Start({});
  EXPECT_TRUE(again.ok()) << "a watch may follow one that ended";
}

// A process that caught a signal can still end by it, for its parent to
// see.
TEST(SignalWatch, EndBySignalEndsTheProcessByThatSignal) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct sigaction catcher {};
    catcher.sa_handler = [](int) {};
    sigemptyset(&catcher.sa_mask);
    sigaction(SIGINT, &catcher, nullptr);
    // SIGINT is both caught and blocked in the child, so EndBySignal has to undo both before the
    // signal can end it.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    EndBySignal(SIGINT);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // An ordinary exit, including the fallback _exit(130) for SIGINT, would fail this check.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

}  // namespace
}  // namespace tts
