/*
 * Wraps a non-blocking pipe whose writing side can be used from a signal handler and whose reading
 * side is emptied in bulk. Open must succeed before the other calls are of use. Both directions
 * retry when a signal interrupts them and treat a full or empty pipe as a normal end, not as an
 * error.
 */
#include "llm/tts_live/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tts {
namespace {

#if !defined(__linux__)
// Reads the present flags first, because F_SETFD and F_SETFL replace the whole set.
bool AddFlags(int fd, int fd_flags, int status_flags) {
  const int fdf = fcntl(fd, F_GETFD);
  const int sf = fcntl(fd, F_GETFL);
  return fdf != -1 && sf != -1 && fcntl(fd, F_SETFD, fdf | fd_flags) == 0 && fcntl(fd, F_SETFL, sf | status_flags) == 0;
}
#endif

}  // namespace

WakePipe::~WakePipe() {
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

Error WakePipe::Open() {
  int fds[2];
#if defined(__linux__)
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Error::New("pipe: " + ErrnoText(errno));
#else
  // No pipe2 here; nothing of this process runs other programs, so nothing
  // can inherit the ends before the flags are set.
  if (pipe(fds) != 0) return Error::New("pipe: " + ErrnoText(errno));
  if (!AddFlags(fds[0], FD_CLOEXEC, O_NONBLOCK) || !AddFlags(fds[1], FD_CLOEXEC, O_NONBLOCK)) {
    // The closes may change errno, so the cause is kept first.
    const int saved = errno;
    close(fds[0]);
    close(fds[1]);
    return Error::New("pipe: " + ErrnoText(saved));
  }
#endif
  // Stored only once both ends are ready; after a failure they stay -1 and the destructor closes
  // nothing.
  fds_[0] = fds[0];
  fds_[1] = fds[1];
  return Error();
}

void WakePipe::Notify(unsigned char byte) const {
  // A handler may run between a failed call and that code's look at errno, so the value is put
  // back.
  const int saved = errno;
  ssize_t n;
  do {
    n = write(fds_[1], &byte, 1);
  } while (n < 0 && errno == EINTR);
  errno = saved;
}

// Returns 0 when nothing waits. A result below `size` means the pipe was found empty, or that
// reading ended.
int WakePipe::Drain(unsigned char* out, int size) const {
  int total = 0;
  while (total < size) {
    const ssize_t n = read(fds_[0], out + total, static_cast<size_t>(size - total));
    if (n > 0) {
      total += static_cast<int>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // empty (EAGAIN), or closed
    }
  }
  return total;
}

void WakePipe::Drain() const {
  unsigned char sink[64];
  // A full buffer may mean that more is waiting: 130 bytes take rounds of 64, 64 and 2.
  while (Drain(sink, sizeof sink) == static_cast<int>(sizeof sink)) {
  }
}

}  // namespace tts
