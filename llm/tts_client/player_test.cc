/*
 * Runs real child processes to check the player code from the search in $PATH to the wording of
 * the result. The PlayerTest fixture makes a scratch directory, where tests write shell scripts
 * named afplay and point PATH at them; the scripts leave files behind that show what they
 * received. StatusOfChild forks children that exit or die of a chosen signal, giving
 * WaitStatusError genuine wait statuses. The fixture changes PATH and the working directory of the
 * whole process, so these tests cannot run in parallel threads.
 */
#include "llm/tts_client/player.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tts {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with "" does not prove that
// the file exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& content, fs::perms perms) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes the file at the end of this statement. A system may refuse to
  // execute a file that is still open for writing.
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, perms);
}

void WriteScript(const fs::path& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Points one of this process's descriptors elsewhere until destroyed.
class ScopedFdRedirect {
 public:
  // Flushes first, so that output buffered earlier still reaches the old destination. The caller
  // keeps ownership of `replacement` and closes it.
  ScopedFdRedirect(int fd, int replacement) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = dup(fd_);
    dup2(replacement, fd_);
  }
  ~ScopedFdRedirect() {
    // Text buffered during the redirection has to go out before the descriptor is switched back.
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
  }
  // A copy would restore the descriptor and close saved_ a second time.
  ScopedFdRedirect(const ScopedFdRedirect&) = delete;
  ScopedFdRedirect& operator=(const ScopedFdRedirect&) = delete;

 private:
  int fd_;
  int saved_;
};

// A scratch directory holding fake players; PATH, the working directory and
// the test's own environment variables are restored afterwards.
class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "player_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl holds
    // the real name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl);
    // Copied because a later setenv may invalidate the pointer getenv returned. The optional stays
    // empty when PATH was unset, and TearDown then unsets it again.
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    saved_cwd_ = fs::current_path();
  }

  void TearDown() override {
    if (saved_path_) {
      setenv("PATH", saved_path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    unsetenv("PLAYER_TEST_LOG");
    // Some tests make root_ the working directory, so the process steps out of it before it is
    // deleted.
    fs::current_path(saved_cwd_);
    fs::remove_all(root_);
  }

  // Replaces "{R}" with the scratch directory.
  std::string InRoot(const std::string& text) const { return Replace(text, "{R}", root_.string()); }

  // setenv copies the value, so passing a pointer into a temporary string is fine.
  void SetPath(const std::string& value) { setenv("PATH", InRoot(value).c_str(), 1); }

  fs::path root_;

 private:
  std::optional<std::string> saved_path_;
  fs::path saved_cwd_;
};

TEST_F(PlayerTest, PlaysFileWithPathAsOnlyArgumentNullInputAndSharedOutput) {
  // The script sets its own PATH first because the one it inherits holds just the scratch bin
  // directory, where cat would not be found. It records the argument count, each argument in
  // brackets, what it read from standard input and whether reading worked.
  WriteScript(root_ / "bin/afplay",
              "PATH=/usr/bin:/bin\n"
              "log=\"$PLAYER_TEST_LOG\"\n"
              "echo \"$#\" > \"$log/args\"\n"
              "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$log/args\"; done\n"
              "cat > \"$log/stdin\"; echo \"$?\" > \"$log/cat_status\"\n"
              "pwd -P > \"$log/cwd\"\n"
              "echo to-stdout\n"
              "echo to-stderr >&2\n");
  fs::create_directories(root_ / "log");
  setenv("PLAYER_TEST_LOG", (root_ / "log").c_str(), 1);
  SetPath("{R}/bin");
  // Shell-significant characters show that no shell sits in between.
  const std::string audio = (root_ / "my \"out\" $HOME *.wav").string();

  // The client's own stdin holds data that the player must not see.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "client input\n", 13), 13);
  // With the write end closed, a player that wrongly inherited this pipe would read the data and
  // reach end of file, so the test would fail instead of hang.
  close(pipe_fds[1]);
  const int out_fd = open((root_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err_fd = open((root_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out_fd, 0);
  ASSERT_GE(err_fd, 0);
  Error err;
  {
    // No assertion belongs in this block, as its message would land in the redirected files. The
    // destructors restore the descriptors before the checks below.
    ScopedFdRedirect in(STDIN_FILENO, pipe_fds[0]);
    ScopedFdRedirect out(STDOUT_FILENO, out_fd);
    ScopedFdRedirect errout(STDERR_FILENO, err_fd);
    err = playAudio(audio);
  }
  close(pipe_fds[0]);
  close(out_fd);
  close(err_fd);

  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(ReadFile(root_ / "log/args"), "1\n[" + audio + "]\n");
  // Shows that cat ran and could read. An empty stdin file alone would also result from a closed
  // descriptor.
  EXPECT_EQ(ReadFile(root_ / "log/cat_status"), "0\n") << "stdin was not readable";
  EXPECT_EQ(ReadFile(root_ / "log/stdin"), "");
  // Both sides are physical paths: pwd -P resolves symbolic links, and current_path asks the
  // system for the directory.
  EXPECT_EQ(ReadFile(root_ / "log/cwd"), fs::current_path().string() + "\n");
  EXPECT_EQ(ReadFile(root_ / "stdout"), "to-stdout\n");
  EXPECT_EQ(ReadFile(root_ / "stderr"), "to-stderr\n");
}

TEST_F(PlayerTest, ReportsUnsuccessfulEndOfPlayer) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  // The scripts signal their own shell, which is the direct child being waited for. The SIGABRT
  // row sets the core limit to 0 because a dump would add " (core dumped)" to the text.
  const Case cases[] = {
      {"exits 3", "exit 3\n", "exit status 3"},
      {"exits 255", "exit 255\n", "exit status 255"},
      {"SIGTERM", "kill -TERM $$\n", "signal: terminated"},
      {"SIGKILL", "kill -KILL $$\n", "signal: killed"},
      {"SIGABRT without core", "ulimit -c 0\nkill -ABRT $$\n", "signal: aborted"},
  };
  SetPath("{R}/bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewriting the script is possible because playAudio returned only after the previous one had
    // ended.
    WriteScript(root_ / "bin/afplay", c.body);
    EXPECT_EQ(playAudio("x.wav").text(), c.want);
  }
}

TEST_F(PlayerTest, ReportsCoreDumpWhenOneWasWritten) {
  const fs::path cores = root_ / "cores";
  fs::create_directories(cores);
  // Probe whether this environment writes cores at all.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit limit;
    // A core written to the working directory then lands in the scratch directory and is removed
    // with it.
    if (chdir(cores.c_str()) != 0 || getrlimit(RLIMIT_CORE, &limit) != 0) _exit(1);
    // Raising the soft limit up to the hard limit needs no privilege.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_CORE, &limit);
    struct sigaction dfl = {};
    // A handler or an ignored signal inherited through fork could keep SIGABRT from ending the
    // child.
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGABRT, &dfl, nullptr);
    raise(SIGABRT);
    // Reached only if the signal did not end the child. _exit skips the exit handlers and the
    // buffered output copied from the test process.
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
#ifdef WCOREDUMP
  // GTEST_SKIP returns from the test, so the checks below run only where the probe did dump a
  // core.
  if (!WCOREDUMP(status)) GTEST_SKIP() << "this environment writes no core dumps";
#else
  GTEST_SKIP() << "wait status carries no core flag here";
#endif
  EXPECT_EQ(WaitStatusError(status).text(), "signal: aborted (core dumped)");

  // The codes 90 and 91 make a failed setup step show up as its own exit status in the comparison.
  WriteScript(root_ / "bin/afplay",
              InRoot("cd \"{R}/cores\" || exit 90\nulimit -c unlimited 2>/dev/null || exit 91\nkill -ABRT $$\n"));
  SetPath("{R}/bin");
  EXPECT_EQ(playAudio("x.wav").text(), "signal: aborted (core dumped)");
}

TEST_F(PlayerTest, MissingPlayerIsNotFound) {
  fs::create_directories(root_ / "none");
  const std::string want = "exec: \"afplay\": executable file not found in $PATH";
  // Three ways to find nothing: a directory without the player, an unset PATH and an empty PATH.
  // The empty value must not be read as one empty element, which would mean the working directory.
  SetPath("{R}/none");
  EXPECT_EQ(playAudio("x.wav").text(), want);
  unsetenv("PATH");
  EXPECT_EQ(playAudio("x.wav").text(), want);
  setenv("PATH", "", 1);
  EXPECT_EQ(playAudio("x.wav").text(), want);
}

TEST_F(PlayerTest, PlayerFoundRelativeToWorkingDirectoryIsNotRun) {
  // The script's only effect is to create the file "ran", whose absence proves that it was not
  // started.
  WriteScript(root_ / "afplay", InRoot(": > \"{R}/ran\"\n"));
  fs::create_directories(root_ / "none");
  fs::current_path(root_);
  // The first value has an empty element in the middle and the second ends in an explicit dot;
  // both lead to the afplay in the working directory.
  for (const char* path : {"{R}/none::/nonexistent", "bin-missing:."}) {
    SCOPED_TRACE(path);
    SetPath(path);
    EXPECT_EQ(playAudio("x.wav").text(), "exec: \"afplay\": cannot run executable found relative to current directory");
    EXPECT_FALSE(fs::exists(root_ / "ran"));
  }
  // The same player found through an absolute element does run.
  SetPath("{R}");
  EXPECT_TRUE(playAudio("x.wav").ok());
  EXPECT_TRUE(fs::exists(root_ / "ran"));
}

TEST_F(PlayerTest, ExecutableOfUnknownFormatFailsToStart) {
  // The execute permission gets the file past LookPath. With neither a #! line nor a binary header
  // it is exec that rejects it.
  WriteFile(root_ / "bin/afplay", "this is no program\n", fs::perms::owner_all);
  SetPath("{R}/bin");
  // glibc and macOS report the child's failed exec from posix_spawn itself,
  // rather than as exit status 127.
  EXPECT_EQ(playAudio("x.wav").text(), InRoot("start {R}/bin/afplay: exec format error"));
}

TEST_F(PlayerTest, LookPathSearchesPathElementsInOrder) {
  // Each directory stands for one outcome: root_ is the working directory and holds a match for
  // empty elements, bin a valid match, noexec a file without execute permission, isdir a directory
  // with the player's name, and none nothing.
  WriteScript(root_ / "afplay", "exit 0\n");
  WriteScript(root_ / "bin/afplay", "exit 0\n");
  WriteFile(root_ / "noexec/afplay", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(root_ / "isdir/afplay");
  fs::create_directories(root_ / "none");
  fs::current_path(root_);

  const std::string not_found = "exec: \"afplay\": executable file not found in $PATH";
  const std::string relative = "exec: \"afplay\": cannot run executable found relative to current directory";
  struct Case {
    const char* path_env;
    std::string want_path;  // empty when an error is expected
    std::string want_error;
  };
  // "{R}/bin:" succeeds because the match comes before the trailing empty element, while
  // "{R}/none:" reaches that element and fails. Relative elements without a match, as in
  // "missing:none:{R}/bin", are passed over, but "bin:{R}/bin" fails although its second element
  // would do.
  const Case cases[] = {
      {"", "", not_found},
      {"{R}/none", "", not_found},
      {"{R}/noexec:{R}/isdir:{R}/none", "", not_found},
      {"{R}/bin", "{R}/bin/afplay", ""},
      {"{R}/bin/", "{R}/bin/afplay", ""},
      {"{R}//bin//", "{R}/bin/afplay", ""},
      {"{R}/noexec:{R}/isdir:{R}/bin", "{R}/bin/afplay", ""},
      {"missing:none:{R}/bin", "{R}/bin/afplay", ""},
      {"{R}/bin:", "{R}/bin/afplay", ""},
      {"{R}/none::{R}/bin", "", relative},
      {":{R}/bin", "", relative},
      {"{R}/none:", "", relative},
      {"bin:{R}/bin", "", relative},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("PATH=") + c.path_env);
    Result<std::string> found = LookPath("afplay", InRoot(c.path_env));
    if (c.want_path.empty()) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().text(), c.want_error);
    } else {
      ASSERT_TRUE(found.ok()) << found.error().text();
      EXPECT_EQ(found.value(), InRoot(c.want_path));
    }
  }
}

// Waits for a child that exits with `exit_code`, or dies of `sig` when it is
// non-zero, without writing a core.
int StatusOfChild(int exit_code, int sig) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (sig != 0) {
      struct sigaction dfl = {};
      dfl.sa_handler = SIG_DFL;
      // The result is ignored: for SIGKILL the call fails, but that signal's action cannot be
      // changed anyway.
      sigaction(sig, &dfl, nullptr);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, sig);
      // A blocked signal would stay pending, and the child would go on to exit with exit_code.
      sigprocmask(SIG_UNBLOCK, &set, nullptr);
      raise(sig);
    }
    _exit(exit_code);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

TEST(WaitStatusError, DescribesHowRealChildrenEnded) {
  struct Case {
    int exit_code;
    int sig;
    std::string want;
  };
#if defined(SIGRTMIN)
  // Real-time signals have no entry in SignalName, so this one reaches its default branch. If its
  // number is 34, the expected text is "signal: signal 34".
  const int unnamed_signal = SIGRTMIN;
#else
  const int unnamed_signal = SIGEMT;
#endif
  const std::vector<Case> cases = {
      {0, 0, ""},
      {1, 0, "exit status 1"},
      {127, 0, "exit status 127"},
      {0, SIGHUP, "signal: hangup"},
      {0, SIGINT, "signal: interrupt"},
      {0, SIGQUIT, "signal: quit"},
      {0, SIGILL, "signal: illegal instruction"},
      {0, SIGTRAP, "signal: trace/breakpoint trap"},
      {0, SIGABRT, "signal: aborted"},
      {0, SIGBUS, "signal: bus error"},
      {0, SIGFPE, "signal: floating point exception"},
      {0, SIGKILL, "signal: killed"},
      {0, SIGUSR1, "signal: user defined signal 1"},
      {0, SIGSEGV, "signal: segmentation fault"},
      {0, SIGUSR2, "signal: user defined signal 2"},
      {0, SIGPIPE, "signal: broken pipe"},
      {0, SIGALRM, "signal: alarm clock"},
      {0, SIGTERM, "signal: terminated"},
      {0, SIGSYS, "signal: bad system call"},
      {0, SIGXCPU, "signal: CPU time limit exceeded"},
      {0, SIGXFSZ, "signal: file size limit exceeded"},
      {0, SIGVTALRM, "signal: virtual timer expired"},
      {0, SIGPROF, "signal: profiling timer expired"},
      {0, unnamed_signal, "signal: signal " + std::to_string(unnamed_signal)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const int status = StatusOfChild(c.exit_code, c.sig);
    // Makes sure that the child ended in the intended way before its description is compared.
    ASSERT_EQ(c.sig != 0, WIFSIGNALED(status));
    std::string want = c.want;
#ifdef WCOREDUMP
    // A core handler outside this process may dump despite the zero limit.
    if (WIFSIGNALED(status) && WCOREDUMP(status)) want += " (core dumped)";
#endif
    const Error err = WaitStatusError(status);
    // Only the row with exit code 0 and no signal expects an empty text, which stands for no
    // error.
    EXPECT_EQ(err.ok(), c.want.empty());
    EXPECT_EQ(err.text(), want);
  }
}

}  // namespace
}  // namespace tts
