#ifndef LLM_TTS_SERVER_TESTING_ATTACKER_H_
#define LLM_TTS_SERVER_TESTING_ATTACKER_H_

// A hostile client's script run by Node, for the attack tests and the
// benchmark that measures the service under them. Header-only.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "llm/base/testing/child_processes.h"

namespace tts_server::testing_support {

// `node` running `script` with `args`, its standard output and error in
// files of `dir` named after the script (and `tag`, which tells apart
// attackers running the same script). Killed and reaped when it goes,
// whatever the test's outcome. For one thread.
class Attacker {
 public:
  Attacker(const std::string& node, const std::string& script, const std::vector<std::string>& args,
           const std::string& dir, const std::string& tag = "") {
    const std::string name = script.substr(script.rfind('/') + 1) + tag;
    out_path_ = dir + "/" + name + ".out";
    err_path_ = dir + "/" + name + ".err";
    std::vector<std::string> argv{node, script};
    argv.insert(argv.end(), args.begin(), args.end());
    tts_test::SpawnIo io;
    io.out_path = out_path_;
    io.err_path = err_path_;
    pid_ = tts_test::Spawn(argv, {"PATH=/usr/bin:/bin"}, io);
  }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;
  ~Attacker() { Stop(); }

  bool started() const { return pid_ > 0; }

  // The first line of its output that `match` accepts, waiting up to
  // `timeout` for it (less once the script has exited); "" when none came.
  std::string WaitForLine(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
    std::string found;
    tts_test::WaitFor(
        [&] {
          std::istringstream lines(tts_test::ReadFile(out_path_));
          for (std::string line; std::getline(lines, line);) {
            if (match(line)) {
              found = line;
              return true;
            }
          }
          return Exited();
        },
        timeout);
    return found;
  }

  // Waits up to `timeout` for the script to exit.
  bool Wait(std::chrono::milliseconds timeout) {
    return tts_test::WaitFor([&] { return Exited(); }, timeout);
  }

  // Kills it unless it has exited, and reaps it.
  void Stop() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
    }
  }

  // What it printed, for failure messages.
  std::string Output() const {
    return "attacker stdout: " + tts_test::ReadFile(out_path_) + "\nattacker stderr: " + tts_test::ReadFile(err_path_);
  }

 private:
  bool Exited() {
    if (!exited_ && pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
    return exited_ || pid_ <= 0;
  }

  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace tts_server::testing_support

#endif  // LLM_TTS_SERVER_TESTING_ATTACKER_H_
