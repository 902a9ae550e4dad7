/*
 * Hands freed heap memory back to the system from a background thread when the process's resident
 * size has grown by a set slack. The thread samples the size at each interval and compares it with
 * two marks: the size after the last trim and the lowest size seen. The mutex guards the stop flag
 * and the trim count; the marks belong to the thread alone. Without glibc no thread starts and the
 * count stays 0.
 */
#include "llm/tts_server/app/memory_trimmer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tts_server {

uint64_t ResidentBytes() {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  // Leaves room for the terminator that sscanf needs.
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
  // The second field counts pages: 2560 pages of 4096 bytes are 10485760 bytes. A size that cannot
  // be read is reported as 0.
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

MemoryTrimmer::MemoryTrimmer(std::chrono::milliseconds interval, uint64_t slack_bytes)
    : interval_(interval), slack_bytes_(slack_bytes) {
#if defined(__GLIBC__)
  thread_ = std::thread([this] { Watch(); });
#endif
}

MemoryTrimmer::~MemoryTrimmer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so the watcher cannot miss it between testing the flag and going to
    // sleep.
    stopping_ = true;
  }
  stop_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int MemoryTrimmer::trims() const {
  std::lock_guard<std::mutex> lock(mu_);
  return trims_;
}

void MemoryTrimmer::Watch() {
#if defined(__GLIBC__)
  using Clock = std::chrono::steady_clock;
  // The least the process has been after a trim: what it needs at rest.
  uint64_t floor = ResidentBytes();
  uint64_t after_last = floor;
  Clock::time_point last = Clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  // Sleeps with the lock released; ends at once when stopping, otherwise runs the body after each
  // interval.
  while (!stop_.wait_for(lock, interval_, [this] { return stopping_; })) {
    const uint64_t resident = ResidentBytes();
    // Growing fast: at once. Above what it needs at rest: once a second,
    // since memory in use cannot be given back.
    const bool growing = resident >= after_last + slack_bytes_;
    // With a slack of 10 MB, a floor of 100 MB and 150 MB after the last trim, 155 MB is not
    // growth but is above rest, so it is trimmed once a second has passed.
    const bool above_rest = resident >= floor + slack_bytes_ && Clock::now() - last >= std::chrono::seconds(1);
    if (!growing && !above_rest) continue;
    // Trimming can take a while; trims() and the destructor must not wait on the lock for it.
    lock.unlock();
    malloc_trim(0);
    after_last = ResidentBytes();
    // Only ever falls, so a trim made while much memory was in use does not raise the mark.
    floor = std::min(floor, after_last);
    last = Clock::now();
    lock.lock();
    ++trims_;
  }
#endif
}

}  // namespace tts_server
