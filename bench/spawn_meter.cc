// spawn_meter: runs one program and reports what it cost, for client_bench.
//
// A child's peak RSS as wait4 reports it includes the resident size of the
// process it was spawned from: at exec the kernel takes the replaced memory's
// high-water mark into the child's account, and a spawned child's memory is
// its parent's until then. Measured straight from the benchmark, whose
// service holds megabytes, every child would look that large. This program
// is small, so what it spawns is measured almost alone.
//
// Usage: spawn_meter <program> [arguments...]
// Runs the program with this process's environment and its standard input,
// output and error on /dev/null, waits for it, and prints one line:
//   <exit status or -signal> <wall us> <user us> <sys us> <max rss bytes>
//   <minor faults> <major faults> <voluntary switches> <involuntary switches>
// Exits 0 after printing, 1 when the program could not be run.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

long long Micros(const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; }

long long NowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: spawn_meter <program> [arguments...]\n");
    return 1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  const long long start = NowMicros();
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[1], &actions, nullptr, argv + 1, environ);
  if (error != 0) {
    std::fprintf(stderr, "spawn_meter: %s: %s\n", argv[1], std::strerror(error));
    return 1;
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "spawn_meter: wait4: %s\n", std::strerror(errno));
      return 1;
    }
  }
  const long long wall = NowMicros() - start;
#ifdef __APPLE__
  const long long max_rss = ru.ru_maxrss;  // bytes there
#else
  const long long max_rss = static_cast<long long>(ru.ru_maxrss) * 1024;  // KiB here
#endif
  const int outcome = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  std::printf("%d %lld %lld %lld %lld %ld %ld %ld %ld\n", outcome, wall, Micros(ru.ru_utime), Micros(ru.ru_stime),
              max_rss, ru.ru_minflt, ru.ru_majflt, ru.ru_nvcsw, ru.ru_nivcsw);
  return 0;
}
