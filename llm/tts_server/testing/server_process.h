#ifndef LLM_TTS_SERVER_TESTING_SERVER_PROCESS_H_
#define LLM_TTS_SERVER_TESTING_SERVER_PROCESS_H_

// The built tts_server as a process of a test's or a benchmark's, with its
// gRPC door on a unix socket and its HTTP door on a free loopback port, in
// a temporary directory that also holds its log. Killed (and reaped) when
// the object goes, whatever the test's outcome; its synthesis workers go
// with it. A "-listen=127.0.0.1:0" among the extra arguments puts the gRPC
// door on a free loopback port instead (the last -listen wins); grpc_port()
// says which.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "llm/base/testing/child_processes.h"

namespace tts_server::testing_support {

class ServerProcess {
 public:
  // Starts `binary` with `extra_args` and waits (at most 20 s) for its HTTP
  // port. Check port() > 0 for success; log() says what happened.
  ServerProcess(const std::string& binary, std::vector<std::string> extra_args = {}) {
    char pattern[] = "/tmp/tts_http_e2e.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    log_path_ = dir_ + "/server.log";
    std::vector<std::string> argv{binary, "-listen=unix:" + dir_ + "/tts.sock", "-http_listen=127.0.0.1:0",
                                  "-output_dir=" + dir_};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    tts_test::SpawnIo io;
    io.out_path = log_path_;
    pid_ = tts_test::Spawn(argv, {"PATH=/usr/bin:/bin", "TMPDIR=" + dir_}, io);
    if (pid_ <= 0) return;
    const std::regex listening(R"(HTTP door listening on \S+ \(port (\d+)\))");
    const std::regex grpc_listening(R"(tts_server listening on \S+ \(port (\d+)\))");
    tts_test::WaitFor(
        [&] {
          std::smatch m;
          const std::string text = log();
          if (std::regex_search(text, m, listening)) port_ = std::stoi(m[1]);
          // The gRPC door's line comes first.
          if (port_ > 0 && std::regex_search(text, m, grpc_listening)) grpc_port_ = std::stoi(m[1]);
          int status = 0;
          return port_ > 0 || waitpid(pid_, &status, WNOHANG) == pid_;
        },
        std::chrono::milliseconds(20000));
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid_ > 0 && !exit_status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty() && !keep_) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  int http_port() const { return port_; }
  // The gRPC door's TCP port; 0 when it is on the unix socket.
  int grpc_port() const { return grpc_port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  std::string socket() const { return "unix://" + dir_ + "/tts.sock"; }
  // Where a gRPC channel reaches it.
  std::string Target() const { return grpc_port_ > 0 ? "127.0.0.1:" + std::to_string(grpc_port_) : socket(); }
  std::string log() const { return tts_test::ReadFile(log_path_); }
  const std::string& log_path() const { return log_path_; }
  // Leaves the directory, with the log, in place at the end.
  void Keep() { keep_ = true; }

  // Its synthesis workers' process ids, as its log names them.
  std::vector<pid_t> WorkerPids() const {
    std::vector<pid_t> pids;
    const std::regex workers(R"(synthesis workers \(.*\), pids ([0-9, ]+))");
    std::smatch m;
    const std::string text = log();
    if (!std::regex_search(text, m, workers)) return pids;
    std::istringstream list(m[1].str());
    for (std::string pid; std::getline(list, pid, ',');) pids.push_back(std::stoi(pid));
    return pids;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Sends SIGTERM.
  void Terminate() { kill(pid_, SIGTERM); }

  // Waits up to `timeout` for the process to end: its exit status (-1 after
  // a signal), or nullopt while it runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    if (exit_status_) return exit_status_;
    int status = 0;
    if (!tts_test::WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) return std::nullopt;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_status_;
  }

 private:
  std::string dir_;
  std::string log_path_;
  pid_t pid_ = -1;
  int port_ = 0;
  int grpc_port_ = 0;
  std::optional<int> exit_status_;
  bool keep_ = false;
};

}  // namespace tts_server::testing_support

#endif  // LLM_TTS_SERVER_TESTING_SERVER_PROCESS_H_
