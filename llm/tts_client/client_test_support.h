#ifndef LLM_TTS_CLIENT_CLIENT_TEST_SUPPORT_H_
#define LLM_TTS_CLIENT_CLIENT_TEST_SUPPORT_H_

// Support for tests that run the built tts_client as a child process: a
// scripted speech service, a fixture that gives each test its own TMPDIR and
// PATH (with a fake afplay), a launcher, and readers for what a run leaves
// behind. Header-only, for tests. The including test target defines
// TTS_CLIENT_BINARY as the client's path (ClientRunTest only).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "llm/base/testing/child_processes.h"
#include "llm/tts_grpc/tts_service.h"

namespace tts_test {

using tts_grpc::GenerateTTSLocalFileRequest;
using tts_grpc::GenerateTTSLocalFileResponse;
using tts_grpc::GenerateTTSRequest;
using tts_grpc::GenerateTTSResponse;

// One chunk of a scripted stream; absent fields stay unset.
struct Chunk {
  std::optional<int32_t> rate;
  std::optional<std::string> audio;
};

// What the scripted service answers to the next calls.
struct Script {
  std::vector<Chunk> chunks;
  tts::Error stream_error;            // ends the stream after the chunks when set
  tts_grpc::Metadata stream_trailer;  // sent with the stream's final status
  GenerateTTSResponse bytes_reply;
  tts::Error bytes_error;
  GenerateTTSLocalFileResponse local_reply;
  tts::Error local_error;
  // Every call (a stream after its chunks) waits until the client goes away,
  // at most 10 s, before it ends as scripted.
  bool hold = false;
};

inline Script Streaming(std::vector<Chunk> chunks, tts::Error error = tts::Error()) {
  Script script;
  script.chunks = std::move(chunks);
  script.stream_error = std::move(error);
  return script;
}

inline GenerateTTSResponse Message(const Chunk& c) {
  GenerateTTSResponse m;
  if (c.rate) m.set_audio_sample_rate(*c.rate);
  if (c.audio) m.set_audio_content(*c.audio);
  return m;
}

inline std::string Audio(size_t n, char fill = 'x') { return std::string(n, fill); }

// A speech service that answers as its script says. Thread-safe.
class ScriptedService final : public tts_grpc::UnimplementedTTSServiceServer {
 public:
  void SetScript(Script script) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(script);
  }
  GenerateTTSRequest LastRequest() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_request_;
  }
  // The number of calls that have reached the service so far.
  int CallsStarted() const { return calls_started_.load(); }

  tts::Result<GenerateTTSLocalFileResponse> GenerateTTSLocalFile(grpc::ServerContextBase& context,
                                                                 const GenerateTTSLocalFileRequest& request) override {
    Script script = Begin(request);
    if (script.hold) Hold(context);
    if (script.local_error) return script.local_error;
    return script.local_reply;
  }

  tts::Result<GenerateTTSResponse> GenerateTTS(grpc::ServerContextBase& context,
                                               const GenerateTTSRequest& request) override {
    Script script = Begin(request);
    if (script.hold) Hold(context);
    if (script.bytes_error) return script.bytes_error;
    return script.bytes_reply;
  }

  tts::Error GenerateTTSStream(const GenerateTTSRequest& request,
                               tts_grpc::TTSService_GenerateTTSStreamServer& stream) override {
    Script script = Begin(request);
    for (const Chunk& c : script.chunks) {
      if (tts::Error err = stream.Send(Message(c))) return err;
    }
    if (script.hold) Hold(stream.Context());
    if (!script.stream_trailer.empty()) {
      if (tts::Error err = stream.SetTrailer(script.stream_trailer)) return err;
    }
    return script.stream_error;
  }

 private:
  template <typename Request>
  Script Begin(const Request& request) {
    std::lock_guard<std::mutex> lock(mu_);
    last_request_.ParseFromString(request.SerializeAsString());
    ++calls_started_;
    return script_;
  }

  static void Hold(grpc::ServerContextBase& context) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!context.IsCancelled() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::mutex mu_;
  Script script_;
  GenerateTTSRequest last_request_;
  std::atomic<int> calls_started_{0};
};

inline void WriteExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

inline uint32_t U32At(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

struct RunResult {
  int exit_status = -1;            // -1 when the client did not exit normally
  std::vector<std::string> lines;  // log lines without their time stamps
  std::string raw_stderr;
  std::string raw_stdout;
  std::chrono::milliseconds elapsed{0};
};

// A client process started by ClientRunTest::StartClient.
struct ClientProcess {
  pid_t pid = -1;
  std::chrono::steady_clock::time_point started;
  std::string stdout_path, stderr_path;  // where its output goes
};

#ifdef TTS_CLIENT_BINARY
// Gives each test a fresh directory holding tmp/ (the client's TMPDIR) and
// bin/ (first on its PATH, with an afplay that logs its arguments), and runs
// the client there.
class ClientRunTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tts_client_run.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    tmp_ = dir_ + "/tmp";
    bin_ = dir_ + "/bin";
    mkdir(tmp_.c_str(), 0700);
    mkdir(bin_.c_str(), 0700);
    player_log_ = dir_ + "/afplay.log";
    SetPlayer("printf '%s\\n' \"$@\" >> \"" + player_log_ + "\"\necho player-stdout\n");
  }

  void TearDown() override {
    chmod(tmp_.c_str(), 0700);  // a test may have taken the write bit away
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Removes every file from tmp/ (or from `dir`), so that a test's next run
  // starts with no WAV files of its earlier ones.
  void ClearTmp() const { ClearTmp(tmp_); }
  static void ClearTmp(const std::string& dir) { std::system(("rm -f '" + dir + "'/*").c_str()); }

  void SetPlayer(const std::string& body) { WriteExecutable(bin_ + "/afplay", "#!/bin/sh\n" + body); }

  // Starts the client with `args` after the program name, its output going to
  // files in the test's directory. A nonzero `file_size_limit` caps the size
  // of every file the client writes (RLIMIT_FSIZE, with SIGXFSZ ignored so
  // that an oversized write fails with EFBIG instead of killing it).
  ClientProcess StartClient(std::vector<std::string> args, rlim_t file_size_limit = 0) {
    std::vector<std::string> argv{TTS_CLIENT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"TMPDIR=" + tmpdir_override_.value_or(tmp_),
                                 "PATH=" + path_override_.value_or(bin_ + ":/usr/bin:/bin")};
    // A sanitizer build's client needs its suppressions as much as the test.
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) env.push_back(std::string("TSAN_OPTIONS=") + tsan);
    // Each run has its own output files, so that runs may overlap.
    const std::string suffix = "." + std::to_string(++runs_);
    const std::string err_path = dir_ + "/stderr" + suffix;
    const std::string out_path = dir_ + "/stdout" + suffix;
    std::vector<char*> cargv = NullTerminated(argv), cenv = NullTerminated(env);

    ClientProcess process;
    process.stdout_path = out_path;
    process.stderr_path = err_path;
    process.started = std::chrono::steady_clock::now();
    process.pid = fork();
    if (process.pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
      signal(SIGPIPE, SIG_DFL);  // the test process may ignore it; the client must not inherit that
      if (file_size_limit != 0) {
        const rlimit limit{file_size_limit, file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        signal(SIGXFSZ, SIG_IGN);
      }
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    if (process.pid < 0) ADD_FAILURE() << "cannot start " << cargv[0];
    return process;
  }

  // Waits for the client to end, at most `timeout` (then kills it and fails
  // the test), and reads its output.
  RunResult FinishClient(const ClientProcess& process, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    RunResult result;
    if (process.pid <= 0) return result;
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(process.pid, &status, WNOHANG) == process.pid; }, timeout);
    if (!ended) {
      kill(process.pid, SIGKILL);
      waitpid(process.pid, &status, 0);
      ADD_FAILURE() << "the client ran longer than " << timeout.count() << " ms";
    }
    result.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - process.started);
    result.exit_status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.raw_stderr = ReadFile(process.stderr_path);
    result.raw_stdout = ReadFile(process.stdout_path);
    result.lines = LogLines(result.raw_stderr);
    return result;
  }

  RunResult Run(std::vector<std::string> args) { return FinishClient(StartClient(std::move(args))); }

  // The standard error of a running client so far, split into lines without
  // time stamps.
  static std::vector<std::string> StderrLinesSoFar(const ClientProcess& process) {
    return LogLines(ReadFile(process.stderr_path));
  }

  // Names of the client's WAV files in tmp/, or in `dir`.
  std::vector<std::string> WavFiles() const { return WavFiles(tmp_); }
  static std::vector<std::string> WavFiles(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      static const std::regex kWavName(R"(tts_output_\d+\.wav)");
      while (dirent* e = readdir(d)) {
        if (std::regex_match(e->d_name, kWavName)) names.push_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }

  // The arguments the fake player was run with, one per line, over all runs.
  std::vector<std::string> PlayerArgs() const {
    std::vector<std::string> args;
    std::ifstream in(player_log_);
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  std::string dir_, tmp_, bin_, player_log_;
  std::optional<std::string> tmpdir_override_, path_override_;

 private:
  int runs_ = 0;
};
#endif  // TTS_CLIENT_BINARY

}  // namespace tts_test

#endif  // LLM_TTS_CLIENT_CLIENT_TEST_SUPPORT_H_
