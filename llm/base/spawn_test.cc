#include "llm/base/spawn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

// Designated initializers below leave the other members at their defaults
// on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace tts {
namespace {

// The exit status of `pid` once it ends; -1 after a signal.
int ExitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Descriptors the parent holds without close-on-exec, as libraries leave
// them, never reach the child.
TEST(Spawn, TheChildGetsOnlyItsStandardDescriptors) {
  int leaked_pipe[2];
  ASSERT_EQ(pipe(leaked_pipe), 0);
  const struct {
    const char* what;
    int fd;
  } cases[] = {
      {"a file", open("/dev/null", O_RDONLY)},
      {"a socket", socket(AF_UNIX, SOCK_STREAM, 0)},
      {"a pipe's read end", leaked_pipe[0]},
      {"a pipe's write end", leaked_pipe[1]},
  };
  for (const auto& c : cases) {
    ASSERT_GE(c.fd, 3) << c.what;
    ASSERT_EQ(fcntl(c.fd, F_GETFD) & FD_CLOEXEC, 0) << c.what;
    // The shell's own test of the descriptor: status 0 when it is open.
    Result<pid_t> child = Spawn({.argv = {"/bin/sh", "-c", "exec 2>/dev/null; : <&" + std::to_string(c.fd)}});
    ASSERT_TRUE(child.ok()) << child.error().text();
    EXPECT_NE(ExitStatus(*child), 0) << c.what << " (descriptor " << c.fd << ") reached the child";
  }
  // The same check passes for a descriptor the child does get.
  Result<pid_t> child = Spawn({.argv = {"/bin/sh", "-c", ": <&0"}});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(ExitStatus(*child), 0);
  for (const auto& c : cases) close(c.fd);
}

TEST(Spawn, StandardInputAndOutputComeFromTheSpec) {
  Result<std::pair<int, int>> in = MakePipe();
  Result<std::pair<int, int>> out = MakePipe();
  ASSERT_TRUE(in.ok() && out.ok());
  for (int fd : {in->first, in->second, out->first, out->second}) {
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a pipe end without close-on-exec";
  }
  Result<pid_t> child = Spawn(
      {.argv = {"/bin/sh", "-c", "read line; echo \"got $line\""}, .stdin_fd = in->first, .stdout_fd = out->second});
  ASSERT_TRUE(child.ok()) << child.error().text();
  close(in->first);
  close(out->second);
  ASSERT_EQ(write(in->second, "hello\n", 6), 6);
  close(in->second);
  std::string got;
  char buffer[64];
  for (ssize_t n; (n = read(out->first, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  close(out->first);
  EXPECT_EQ(got, "got hello\n");
  EXPECT_EQ(ExitStatus(*child), 0);
}

TEST(Spawn, AMissingProgramIsAnError) {
  Result<pid_t> child = Spawn({.argv = {"/nonexistent-dir/program"}});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().text(), "no such file or directory");
}

}  // namespace
}  // namespace tts
