#ifndef LLM_TTS_SERVER_TESTING_NGINX_PROCESS_H_
#define LLM_TTS_SERVER_TESTING_NGINX_PROCESS_H_

// Test support: nginx as a process of its own, in a process group of its own
// (the master and its workers), with a configuration written by the test.
// Killed (and reaped) when the object goes, whatever the test's outcome.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "llm/base/connect_probe.h"
#include "llm/base/testing/child_processes.h"

namespace tts_http_test {

// A port that was free a moment ago on 127.0.0.1 (nginx cannot report the
// one it picks for port 0).
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

class NginxProcess {
 public:
  // Writes `config_for(grpc_port, http_port)` to DIR/nginx.conf for two
  // free loopback ports and starts `binary` on it (the configuration must
  // say "daemon off;"), until nginx accepts connections on both; a port
  // taken meanwhile is tried again with others, three times. Check
  // started(); output() says what went wrong.
  NginxProcess(const std::string& binary, const std::string& dir,
               const std::function<std::string(int grpc_port, int http_port)>& config_for)
      : dir_(dir) {
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
      grpc_port_ = FreePort();
      http_port_ = FreePort();
      if (grpc_port_ <= 0 || http_port_ <= 0) return;
      std::ofstream(dir_ + "/nginx.conf") << config_for(grpc_port_, http_port_);
      Start(binary);
    }
  }
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;
  ~NginxProcess() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int grpc_port() const { return grpc_port_; }
  int http_port() const { return http_port_; }
  std::string output() const { return tts_test::ReadFile(dir_ + "/nginx.out"); }

  // The shipped configuration `text` with its two upstream servers (gRPC,
  // then HTTP) at 127.0.0.1:`grpc_upstream` and :`http_upstream`, its two
  // listening ports at `grpc_port` and `http_port` on loopback, files under
  // `dir` instead of /tmp, and its includes from `include_dir`.
  static std::string Localized(std::string text, const std::string& include_dir, const std::string& dir,
                               int grpc_upstream, int http_upstream, int grpc_port, int http_port) {
    text = ReplaceInOrder(text, std::regex(R"(server 127\.0\.0\.1:\d+;)"),
                          {"server 127.0.0.1:" + std::to_string(grpc_upstream) + ";",
                           "server 127.0.0.1:" + std::to_string(http_upstream) + ";"});
    text = ReplaceInOrder(text, std::regex(R"(listen \d+( http2)?;)"),
                          {"listen 127.0.0.1:" + std::to_string(grpc_port) + " http2;",
                           "listen 127.0.0.1:" + std::to_string(http_port) + ";"});
    text = std::regex_replace(text, std::regex("/tmp/"), dir + "/");
    text = std::regex_replace(text, std::regex(R"(include (\w+\.conf);)"), "include " + include_dir + "/$1;");
    return text;
  }

 private:
  // Replaces the matches of `pattern` in `text` with `replacements`, the
  // first with the first and so on; matches past them stay.
  static std::string ReplaceInOrder(const std::string& text, const std::regex& pattern,
                                    const std::vector<std::string>& replacements) {
    std::string out;
    size_t n = 0;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
      out.append(last, (*it)[0].first);
      out += n < replacements.size() ? replacements[n++] : it->str();
      last = (*it)[0].second;
    }
    out.append(last, text.cend());
    return out;
  }

  void Start(const std::string& binary) {
    const std::string out = dir_ + "/nginx.out";
    std::vector<std::string> argv{binary, "-p", dir_, "-e", "stderr", "-c", dir_ + "/nginx.conf"};
    std::vector<char*> cargv = tts_test::NullTerminated(argv);
    pid_ = fork();
    if (pid_ < 0) return;
    if (pid_ == 0) {
      // A group of its own: the master and its workers end together.
      setpgid(0, 0);
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    tts_test::WaitFor(
        [&] {
          int status;
          if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // exited: a port was taken meanwhile, or a bad configuration
            return true;
          }
          // nginx opens its listening sockets one after another.
          return tts::ConnectTcp("127.0.0.1", grpc_port_) == 0 && tts::ConnectTcp("127.0.0.1", http_port_) == 0;
        },
        std::chrono::milliseconds(10000));
  }

  std::string dir_;
  pid_t pid_ = -1;
  int grpc_port_ = 0;
  int http_port_ = 0;
};

}  // namespace tts_http_test

#endif  // LLM_TTS_SERVER_TESTING_NGINX_PROCESS_H_
