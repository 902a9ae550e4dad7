#include "llm/tts_live/wake_pipe.h"

#include <fcntl.h>
#include <sys/select.h>

#include <gtest/gtest.h>

namespace tts {
namespace {

bool Readable(int fd) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval zero{};
  return select(fd + 1, &set, nullptr, nullptr, &zero) == 1;
}

// Wake-ups arrive in order and are drained; a full pipe neither blocks the
// notifier nor loses the wake-up; no end leaks into a child program.
TEST(WakePipe, WakesInOrderNeverBlocksAndStaysOutOfChildren) {
  WakePipe pipe;
  ASSERT_FALSE(pipe.Open());
  EXPECT_FALSE(Readable(pipe.read_fd()));
  pipe.Notify(7);
  pipe.Notify(9);
  ASSERT_TRUE(Readable(pipe.read_fd()));
  unsigned char got[4] = {};
  ASSERT_EQ(pipe.Drain(got, 4), 2);
  EXPECT_EQ(got[0], 7);
  EXPECT_EQ(got[1], 9);
  EXPECT_FALSE(Readable(pipe.read_fd()));

  for (int i = 0; i < 1 << 17; ++i) pipe.Notify();  // twice the largest pipe buffer
  EXPECT_TRUE(Readable(pipe.read_fd()));
  pipe.Drain();
  EXPECT_FALSE(Readable(pipe.read_fd()));

  for (int fd : {pipe.read_fd(), pipe.write_fd()}) {
    SCOPED_TRACE(fd);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
}

}  // namespace
}  // namespace tts
