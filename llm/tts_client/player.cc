/*
 * Finds a program through $PATH, starts it without a shell, waits for it and turns the way it
 * ended into an Error. playAudio calls RunProgram, which gets a full path from LookPath and passes
 * it to SpawnAndWait; WaitStatusError then words the wait status. A failure at any step ends the
 * chain, so nothing is started unless the search succeeded.
 */
#include "llm/tts_client/player.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tts {
namespace {

constexpr char kPlayer[] = "afplay";

// Signal names are fixed here rather than taken from strsignal(), whose
// wording differs between systems.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSYS:
      return "bad system call";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    default:
      return "signal " + std::to_string(sig);
  }
}

// "/a//bin///x" becomes "/a/bin/x"; dots and symbolic links are left as they are.
std::string CollapseSlashes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

// stat follows symbolic links, so a link to a regular file counts. The file type is tested because
// a directory can carry execute permission too.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Effective ids, as exec itself checks them.
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Runs `executable` with `args` (args[0] is the name the program sees) and
// waits for it to end.
Error SpawnAndWait(const std::string& executable, const std::vector<std::string>& args) {
  const auto start_error = [&](int err) { return Error::New("start " + executable + ": " + ErrnoText(err)); };

  std::vector<char*> argv;
  // The pointers borrow from args, which must stay unchanged until the spawn. posix_spawn wants
  // char* but does not modify the strings.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return start_error(rc);
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return start_error(rc);
  }
  // The player must not read what belongs to the client, and must not inherit
  // signals the calling thread happens to block.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  // The first failing step leaves its code in rc and the later ones are skipped, so both objects
  // are destroyed on every path before rc is examined. These calls return the error number instead
  // of setting errno.
  int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &no_signals);
  // Without this flag the mask set above would be ignored.
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // Both glibc and macOS report a failed exec in the child as this call's
  // result; elsewhere it shows as exit status 127.
  if (rc == 0) rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return start_error(rc);

  int status = 0;
  // A signal handler can interrupt the wait with EINTR; giving up then would leave the child
  // running and unreaped.
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) return Error::New("wait: " + ErrnoText(errno));
  }
  return WaitStatusError(status);
}

}  // namespace

Result<std::string> LookPath(const std::string& file, const std::string& path_env_value) {
  if (!path_env_value.empty()) {
    std::string_view rest = path_env_value;
    // Each pass takes the text up to the next colon, or the rest if there is none. "/a:" gives
    // "/a" and then an empty element, which is searched as ".".
    while (true) {
      const size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (dir.empty()) dir = ".";
      std::string candidate = CollapseSlashes(std::string(dir) + "/" + file);
      if (IsExecutableFile(candidate)) {
        // The first match decides: a relative one is an error even if a later absolute element
        // holds the same file. dir cannot be empty here, so front() is valid.
        if (dir.front() != '/') {
          return Error::New("exec: \"" + file + "\": cannot run executable found relative to current directory");
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return Error::New("exec: \"" + file + "\": executable file not found in $PATH");
}

Error WaitStatusError(int wait_status) {
  if (WIFEXITED(wait_status)) {
    const int code = WEXITSTATUS(wait_status);
    if (code == 0) return Error();
    return Error::New("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(wait_status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(wait_status));
#ifdef WCOREDUMP
    // WCOREDUMP is not available on every system, hence the guard.
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
#endif
    return Error::New(std::move(text));
  }
  // waitpid reports a stopped child only when asked to or when tracing, and SpawnAndWait passes no
  // options.
  if (WIFSTOPPED(wait_status)) return Error::New("stop signal: " + SignalName(WSTOPSIG(wait_status)));
  return Error::New("unexpected wait status " + std::to_string(wait_status));
}

Error RunProgram(const std::string& name, const std::vector<std::string>& args) {
  const char* path_env = std::getenv("PATH");
  // An unset PATH is treated like an empty one, so the search fails instead of falling back to a
  // default list.
  Result<std::string> program = LookPath(name, path_env != nullptr ? path_env : "");
  if (!program.ok()) return program.error();
  // The program sees its bare name as argv[0], while the file started is the path LookPath found.
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  return SpawnAndWait(program.value(), argv);
}

Error playAudio(const std::string& path) { return RunProgram(kPlayer, {path}); }

}  // namespace tts
