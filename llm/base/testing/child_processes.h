#ifndef LLM_BASE_TESTING_CHILD_PROCESSES_H_
#define LLM_BASE_TESTING_CHILD_PROCESSES_H_

// For tests that run built programs: a launcher with the standard streams
// redirected, a poll for a condition, and a reader of what the programs
// leave behind. Header-only, portable POSIX.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tts_test {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls `done` every 5 ms until it holds or `timeout` passes; returns its
// last answer.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// `text` (a log) split into lines, without their time stamps.
inline std::vector<std::string> LogLines(const std::string& text) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (std::regex_search(line, stamp)) line = line.substr(20);
    lines.push_back(line);
  }
  return lines;
}

// Pointers to `strings`' characters followed by a null pointer, as execve and
// posix_spawn take them; valid while `strings` is alive and unchanged.
inline std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Where a spawned process's standard streams go.
struct SpawnIo {
  int in_fd = -1;        // standard input; /dev/null when -1
  int out_fd = -1;       // standard output; else the file out_path
  std::string out_path;  // truncated, or appended to when `append`
  bool append = false;
  std::string err_path;  // standard error; empty: the same as standard output
};

// Starts argv[0] (a path) with exactly `env` as its environment. Returns the
// child's pid, or -1.
inline pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env, const SpawnIo& io) {
  std::vector<char*> cargv = NullTerminated(argv), cenv = NullTerminated(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (io.in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, io.in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (io.out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, io.out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, io.out_path.c_str(),
                                     O_WRONLY | O_CREAT | (io.append ? O_APPEND : O_TRUNC), 0600);
  }
  if (io.err_path.empty()) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, io.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace tts_test

#endif  // LLM_BASE_TESTING_CHILD_PROCESSES_H_
