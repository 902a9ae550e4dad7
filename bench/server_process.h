#ifndef BENCH_SERVER_PROCESS_H_
#define BENCH_SERVER_PROCESS_H_

// The built tts_server as a process of the benchmark's, and the machine's
// load: what the benchmarks that measure the service from outside share.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "llm/base/connect_probe.h"

extern char** environ;

namespace bench {

// The built tts_server `binary` on a unix socket in a directory of its own,
// its log in that directory; stopped with SIGTERM at the end. With
// `loopback` its gRPC and HTTP doors are on free loopback ports instead.
class ServerProcess {
 public:
  ServerProcess(std::string binary, const std::vector<std::string>& extra_args, bool loopback = false) {
    char pattern[] = "/tmp/tts_server_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    socket_ = dir_ + "/tts.sock";
    std::vector<std::string> args{std::move(binary), "-output_dir=" + dir_};
    if (loopback) {
      args.insert(args.end(), {"-listen=127.0.0.1:0", "-http_listen=127.0.0.1:0"});
    } else {
      args.push_back("-listen=unix:" + socket_);
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = dir_ + "/server.log";
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; pid_ > 0 && !loopback && i < 1000 && tts::ConnectUnix(socket_) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The HTTP door's line comes after the gRPC door's.
    for (int i = 0; pid_ > 0 && loopback && i < 2000 && http_port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(dir_ + "/server.log");
      for (std::string line; std::getline(in, line);) {
        const size_t port = line.find("(port ");
        if (port == std::string::npos) continue;
        const int number = std::atoi(line.c_str() + port + 6);
        if (line.find("tts_server listening on") != std::string::npos) grpc_port_ = number;
        if (line.find("HTTP door listening on") != std::string::npos) http_port_ = number;
      }
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (!dir_.empty() && !keep_) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ok() const { return pid_ > 0 && (grpc_port_ > 0 || tts::ConnectUnix(socket_) == 0); }
  pid_t pid() const { return pid_; }

  // The synthesis workers' process ids, as the server's log names them.
  std::vector<pid_t> WorkerPids() const {
    std::vector<pid_t> pids;
    for (int i = 0; i < 500 && pids.empty(); ++i) {
      std::ifstream in(dir_ + "/server.log");
      for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("), pids ");
        if (at == std::string::npos) continue;
        std::istringstream list(line.substr(at + 8));
        for (std::string pid; std::getline(list, pid, ',');) pids.push_back(std::stoi(pid));
      }
      if (pids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pids;
  }
  std::string Target() const { return grpc_port_ > 0 ? "127.0.0.1:" + std::to_string(grpc_port_) : "unix:" + socket_; }
  int grpc_port() const { return grpc_port_; }
  int http_port() const { return http_port_; }
  const std::string& dir() const { return dir_; }
  std::string log_path() const { return dir_ + "/server.log"; }
  // Leaves the directory (and the server's log) in place at the end.
  void Keep() { keep_ = true; }

 private:
  std::string dir_, socket_;
  pid_t pid_ = -1;
  int grpc_port_ = 0, http_port_ = 0;
  bool keep_ = false;
};

// The CPU time `pid` has used so far, in milliseconds (Linux);
// 0 once it has gone.
inline double CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

inline double CpuMs(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t pid : pids) sum += CpuMs(pid);
  return sum;
}

// The CPU time every process has used so far, from /proc/stat (Linux), in
// milliseconds; 0 where it cannot be read.
inline double MachineBusyMs() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  if (!(in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) || cpu != "cpu") return 0;
  return static_cast<double>(user + nice + system + irq + softirq + steal) * 1000.0 / sysconf(_SC_CLK_TCK);
}

// "load average 1.84, 1.61, 1.70", from /proc/loadavg (Linux).
inline std::string Uptime() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return "load average " + one + ", " + five + ", " + fifteen;
}

}  // namespace bench

#endif  // BENCH_SERVER_PROCESS_H_
