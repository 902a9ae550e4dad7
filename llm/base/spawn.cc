/*
 * Creates close-on-exec pipes and starts child processes with posix_spawn, without waiting for
 * them. A pipe end reaches a child when Spawn duplicates it onto descriptor 0 or 1, because the
 * duplicate does not carry the close-on-exec flag. Outside Linux both functions take the same
 * lock.
 */
#include "llm/base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace tts {
namespace {

// Where pipe2 is missing, a pipe is made and marked under this lock, and
// children are spawned under it too: no child starts between the two.
[[maybe_unused]] std::mutex& SpawnLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

Result<std::pair<int, int>> MakePipe() {
  int fds[2];
#if defined(__linux__)
  // The flag is set as the pipe is created, so no lock is needed here.
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::New("cannot make a pipe: " + ErrnoText(errno));
#else
  std::lock_guard<std::mutex> lock(SpawnLock());
  if (pipe(fds) != 0) return Error::New("cannot make a pipe: " + ErrnoText(errno));
  for (int fd : fds) fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  // The read end comes first, then the write end.
  return std::pair<int, int>(fds[0], fds[1]);
}

// Descriptors passed in stay open in this process; closing them is left to the caller.
Result<pid_t> Spawn(const ChildProcess& child) {
  if (child.argv.empty()) return Error::New("cannot start a program: none given");
  std::vector<char*> argv;
  // The pointers borrow from child.argv, which outlives the call.
  for (const std::string& arg : child.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  int rc = 0;
  // File actions run in the order added, so the duplications must precede the closing of
  // descriptors from 3 up, which could close their sources.
  if (child.stdin_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, child.stdin_fd, 0);
  if (rc == 0 && child.stdout_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, child.stdout_fd, 1);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  // Every descriptor not named here is closed in the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  // The flag above would close even 0, 1 and 2, so those not redirected are inherited explicitly.
  // With only stdout_fd set, these are 0 and 2.
  for (int fd : {0, 1, 2}) {
    if (rc == 0 && !(fd == 0 && child.stdin_fd >= 0) && !(fd == 1 && child.stdout_fd >= 0)) {
      rc = posix_spawn_file_actions_addinherit_np(&actions, fd);
    }
  }
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors a library opened without close-on-exec stay out too.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so these are reset to their defaults.
  for (int signal_number : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, signal_number);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  if (rc == 0) {
#if !defined(__linux__)
    std::lock_guard<std::mutex> lock(SpawnLock());
#endif
    // argv[0] is used as a path, with no PATH search.
    rc = posix_spawn(&pid, child.argv[0].c_str(), &actions, &attr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number, so rc is reported rather than errno.
  if (rc != 0) return Error::New(ErrnoText(rc));
  return pid;
}

}  // namespace tts
