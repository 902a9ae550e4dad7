// Runs the built tts_server with its real engines and talks to it with the
// built tts_client (a fake afplay on PATH, TMPDIR per test): the three modes,
// what the speech sounds like in figures, bad requests, several clients at
// once, a stop by SIGTERM during a call, and the afplay stand-in on the
// files. The test target defines TTS_SERVER_BINARY and TTS_CLIENT_BINARY,
// and AFPLAY_STANDIN_BINARY where the stand-in is built.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "llm/base/connect_probe.h"
#include "llm/tts_client/client_test_support.h"
#include "tools/afplay/wav_info.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tts_test::ClientProcess;
using tts_test::ReadFile;
using tts_test::RunResult;
using tts_test::WaitFor;

// Speech from the engines sits around 0.05..0.15 RMS; silence is 0.
constexpr double kSpeechRms = 0.02;

// Starts `argv` (argv[0] a path) with only PATH and TMPDIR in its
// environment, standard output and error appended to `log_path`. Returns the
// process id, or -1.
pid_t Spawn(std::vector<std::string> argv, const std::string& log_path, const std::string& tmpdir,
            const std::string& path = "/usr/bin:/bin") {
  tts_test::SpawnIo io;
  io.out_path = log_path;
  io.append = true;
  return tts_test::Spawn(std::move(argv), {"PATH=" + path, "TMPDIR=" + tmpdir}, io);
}

// Reaps `pid` if it ends within `timeout`: its exit status, -1 when a signal
// ended it, nullopt when it is still running.
std::optional<int> Reap(pid_t pid, milliseconds timeout) {
  int status = 0;
  if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout)) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A tts_server process in a directory of its own: the socket, the files of
// GenerateTTSLocalFile in out/, and its log.
class ServerProcess {
 public:
  // Starts the server on a unix socket in a new directory and waits (at
  // most 10 s) until it accepts connections. Check ok() for the outcome.
  explicit ServerProcess(std::vector<std::string> extra_args = {}) {
    char pattern[] = "/tmp/tts_srv_e2e.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    output_dir_ = dir_ + "/out";
    mkdir(output_dir_.c_str(), 0700);
    socket_ = dir_ + "/tts.sock";
    log_path_ = dir_ + "/server.log";
    std::vector<std::string> argv{TTS_SERVER_BINARY, "-listen=unix:" + socket_, "-output_dir=" + output_dir_,
                                  "-http_listen="};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    pid_ = Spawn(argv, log_path_, dir_);
    if (pid_ > 0 && !WaitFor([&] { return tts::ConnectUnix(socket_) == 0; }, milliseconds(10000))) {
      Stop(seconds(5));
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap(pid_, seconds(5));
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string Addr() const { return "-addr=unix://" + socket_; }
  const std::string& output_dir() const { return output_dir_; }
  std::string Log() const { return ReadFile(log_path_); }

  // Sends SIGTERM and waits up to `timeout` for the exit (see WaitForExit).
  std::optional<int> Stop(milliseconds timeout) {
    if (pid_ > 0) kill(pid_, SIGTERM);
    return WaitForExit(timeout);
  }

  // Waits up to `timeout` for the exit: its status, -1 after a signal (or
  // when it is not running), nullopt when it did not end in time.
  std::optional<int> WaitForExit(milliseconds timeout) {
    if (pid_ <= 0) return -1;
    std::optional<int> status = Reap(pid_, timeout);
    if (status) pid_ = -1;
    return status;
  }

 private:
  std::string dir_, output_dir_, socket_, log_path_;
  pid_t pid_ = -1;
};

// What a WAV file holds, as the afplay stand-in reads its header, and its
// samples.
double Rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples) sum += double{s} * s;
  return samples.empty() ? 0 : std::sqrt(sum / samples.size());
}

struct Wav {
  afplay::WavInfo info;
  std::vector<float> samples;

  double Seconds() const { return info.DurationSeconds(); }
  double Rms() const { return ::Rms(samples); }
};

// Reads the WAV file at `path`; fails the test when its header is not that
// of the client's format (32-bit float mono, samples from byte 44).
std::optional<Wav> ReadWav(const std::string& path) {
  const std::string bytes = ReadFile(path);
  std::istringstream in(bytes);
  tts::Result<afplay::WavInfo> info = afplay::ReadWavInfo(in, bytes.size());
  if (!info.ok()) {
    ADD_FAILURE() << path << ": " << info.error().text();
    return std::nullopt;
  }
  EXPECT_EQ(info->format_tag, 3) << path;
  EXPECT_EQ(info->channels, 1) << path;
  EXPECT_EQ(info->bits_per_sample, 32) << path;
  EXPECT_EQ(info->data_bytes + 44, bytes.size()) << path;
  Wav wav{*info, {}};
  for (size_t at = 44; at + 4 <= bytes.size(); at += 4) {
    uint32_t bits = 0;
    for (int b = 3; b >= 0; --b) bits = bits << 8 | static_cast<unsigned char>(bytes[at + b]);
    wav.samples.push_back(std::bit_cast<float>(bits));
  }
  return wav;
}

// English prose of about `length` bytes from varied sentences.
std::string Prose(size_t length) {
  static const char* const kSentences[] = {
      "The birch canoe slid on the smooth planks.",  "Glue the sheet to the dark blue background.",
      "It is easy to tell the depth of a well.",     "These days a chicken leg is a rare dish.",
      "Rice is often served in round bowls.",        "The juice of lemons makes fine punch.",
      "The box was thrown beside the parked truck.", "Four hours of steady work faced us.",
  };
  std::string text;
  for (size_t i = 0; text.size() < length; ++i) {
    if (!text.empty()) text += ' ';
    text += kSentences[i % std::size(kSentences)];
  }
  return text;
}

// The synthesis workers' process ids, as the server's log names them (it
// may start listening just before it does); empty when it does not.
template <typename Server>
std::vector<pid_t> WorkerPids(const Server& server) {
  std::smatch m;
  std::vector<pid_t> pids;
  const std::regex line(R"(synthesis workers \(.*\), pids ([0-9, ]+)\n)");
  std::string log;
  if (!WaitFor([&] { return std::regex_search(log = server.Log(), m, line); }, milliseconds(5000))) return pids;
  std::istringstream in(m[1].str());
  for (std::string pid; std::getline(in, pid, ',');) pids.push_back(std::stoi(pid));
  return pids;
}

bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

class ServerEndToEnd : public tts_test::ClientRunTest {
 protected:
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    tts_test::ClientRunTest::SetUp();
    ASSERT_TRUE(server_->ok()) << "tts_server did not start: " << server_->Log();
  }

  // The WAV file of the client's last run in tmp/ (the test removes the
  // earlier ones); empty when there is not exactly one.
  std::string OnlyWavFile() {
    const std::vector<std::string> files = WavFiles();
    if (files.size() != 1) return "";
    return tmp_ + "/" + files[0];
  }

  // Speaks through the streaming call without playing; returns the WAV.
  std::optional<Wav> Speak(std::vector<std::string> args) {
    ClearTmp();
    args.insert(args.begin(), {server_->Addr(), "-play=false"});
    const RunResult r = Run(args);
    EXPECT_EQ(r.exit_status, 0) << r.raw_stderr;
    const std::string path = OnlyWavFile();
    if (path.empty()) {
      ADD_FAILURE() << "no single WAV file after the run: " << r.raw_stderr;
      return std::nullopt;
    }
    return ReadWav(path);
  }

  static ServerProcess* server_;
};

ServerProcess* ServerEndToEnd::server_ = nullptr;

TEST_F(ServerEndToEnd, EachModeDeliversTheSameSpeech) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"streaming", {}},
      {"bytes", {"-stream=false", "-use_bytes"}},
      {"local file", {"-stream=false"}},
  };
  const std::string text = "The quick brown fox jumps over the lazy dog.";
  std::vector<std::vector<float>> audio;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearTmp();
    std::vector<std::string> args{server_->Addr(), "-text=" + text};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Run(args);
    ASSERT_EQ(r.exit_status, 0) << r.raw_stderr;
    ASSERT_FALSE(r.lines.empty());
    const std::string played = PlayerArgs().back();
    EXPECT_EQ(r.lines.back(), "Playing audio file: " + played);
    if (std::string(c.name) == "local file") {
      EXPECT_TRUE(WavFiles().empty());
      EXPECT_EQ(r.lines.at(1), "TTS generated successfully. File path: " + played);
      // Absolute and directly in the server's -output_dir.
      char resolved[PATH_MAX];
      ASSERT_NE(realpath(server_->output_dir().c_str(), resolved), nullptr);
      EXPECT_EQ(played.rfind(std::string(resolved) + "/", 0), 0u) << played;
      EXPECT_EQ(played.find('/', std::string(resolved).size() + 1), std::string::npos) << played;
    } else {
      EXPECT_EQ(played, OnlyWavFile());
    }
    const std::optional<Wav> wav = ReadWav(played);
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->info.sample_rate, 16000u);
    EXPECT_GT(wav->Seconds(), 1.5);
    EXPECT_LT(wav->Seconds(), 6.0);
    EXPECT_GT(wav->Rms(), kSpeechRms);
    audio.push_back(wav->samples);
  }
  // One engine, one text, one voice: the modes differ only in transport.
  // flite's noise excitation is random, so the samples agree closely but not
  // bit for bit.
  ASSERT_EQ(audio.size(), 3u);
  const double rms = Rms(audio[0]);
  for (size_t k = 1; k < audio.size(); ++k) {
    ASSERT_EQ(audio[k].size(), audio[0].size()) << "mode " << k;
    std::vector<float> difference(audio[0].size());
    for (size_t i = 0; i < difference.size(); ++i) difference[i] = audio[k][i] - audio[0][i];
    EXPECT_NEAR(Rms(audio[k]), rms, 0.1 * rms) << "mode " << k;
    EXPECT_LT(Rms(difference), 0.5 * rms) << "mode " << k;
  }
}

TEST_F(ServerEndToEnd, SpeechFollowsTheTextRateAndLanguage) {
  const std::optional<Wav> short_text = Speak({"-text=Good morning."});
  const std::optional<Wav> long_text = Speak({"-text=" + Prose(200)});
  const std::optional<Wav> fast = Speak({"-text=" + Prose(200), "-rate=2"});
  const std::optional<Wav> spanish =
      Speak({"-text=Buenos días. ¿Cómo estás? Hace un tiempo estupendo.", "-voice=ef_lucia"});
  ASSERT_TRUE(short_text && long_text && fast && spanish);
  EXPECT_GT(long_text->Seconds(), 4 * short_text->Seconds());
  EXPECT_LT(fast->Seconds(), 0.75 * long_text->Seconds());
  EXPECT_GT(fast->Seconds(), 0.25 * long_text->Seconds());
  EXPECT_EQ(spanish->info.sample_rate, 22050u);
  EXPECT_GT(spanish->Seconds(), 1.5);
  for (const std::optional<Wav>* wav : {&short_text, &long_text, &fast, &spanish}) {
    EXPECT_GT((*wav)->Rms(), kSpeechRms);
  }
}

TEST_F(ServerEndToEnd, BadRequestsEndTheClientWithInvalidArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string fatal_prefix;
  };
  const std::string stream = "streaming error: receiving stream: rpc error: code = InvalidArgument desc = ";
  const Case cases[] = {
      {{"-voice=xx"}, stream},
      {{"-text="}, stream},
      {{"-rate=0"}, stream},
      {{"-rate=100"}, stream},
      {{"-text=" + Prose(20001)}, stream},
      {{"-stream=false", "-use_bytes", "-voice=Bm_george"},
       "could not generate TTS (bytes): rpc error: code = InvalidArgument desc = "},
      {{"-stream=false", "-rate=-1"}, "could not generate TTS (local file): rpc error: code = InvalidArgument desc = "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back().substr(0, 40));
    std::vector<std::string> args{server_->Addr()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Run(args);
    EXPECT_EQ(r.exit_status, 1) << r.raw_stderr;
    ASSERT_EQ(r.lines.size(), 2u) << r.raw_stderr;
    EXPECT_EQ(r.lines[1].rfind(c.fatal_prefix, 0), 0u) << r.lines[1];
    EXPECT_GT(r.lines[1].size(), c.fatal_prefix.size()) << "no reason given";
  }
  EXPECT_TRUE(WavFiles().empty());
  EXPECT_TRUE(PlayerArgs().empty());
}

TEST_F(ServerEndToEnd, SeveralClientsAtOnce) {
  const std::vector<std::vector<std::string>> runs = {
      {"-text=" + Prose(150)},
      {"-text=" + Prose(100), "-voice=af_anna"},
      {"-text=Bonjour à tous, et bonne journée.", "-voice=ff_claire"},
      {"-text=" + Prose(120), "-stream=false", "-use_bytes"},
      {"-text=" + Prose(60), "-rate=1.5"},
  };
  std::vector<ClientProcess> clients;
  for (std::vector<std::string> args : runs) {
    args.insert(args.begin(), {server_->Addr(), "-play=false"});
    clients.push_back(StartClient(args));
  }
  for (const ClientProcess& client : clients) {
    const RunResult r = FinishClient(client, seconds(30));
    EXPECT_EQ(r.exit_status, 0) << r.raw_stderr;
  }
  const std::vector<std::string> files = WavFiles();
  ASSERT_EQ(files.size(), runs.size());
  for (const std::string& name : files) {
    const std::optional<Wav> wav = ReadWav(tmp_ + "/" + name);
    ASSERT_TRUE(wav.has_value());
    EXPECT_GT(wav->Seconds(), 1.0) << name;
    EXPECT_GT(wav->Rms(), kSpeechRms) << name;
  }
}

TEST_F(ServerEndToEnd, SigtermLetsTheCallInFlightFinish) {
  ServerProcess server({"-grace_period=20", "-workers=2"});
  ASSERT_TRUE(server.ok()) << server.Log();
  const std::vector<pid_t> workers = WorkerPids(server);
  ASSERT_EQ(workers.size(), 2u) << server.Log();
  // About a minute of speech: a second or so of synthesis.
  const ClientProcess client = StartClient({server.Addr(), "-play=false", "-text=" + Prose(900)});
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& line : StderrLinesSoFar(client)) {
          if (line.rfind("Received chunk", 0) == 0) return true;
        }
        return false;
      },
      milliseconds(10000)))
      << ReadFile(client.stderr_path);
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);

  // A new call is no longer taken once the server says so.
  EXPECT_TRUE(WaitFor([&] { return server.Log().find("received SIGTERM") != std::string::npos; }, milliseconds(5000)));
  const RunResult late = Run({server.Addr(), "-play=false", "-text=Too late."});
  EXPECT_EQ(late.exit_status, 1) << late.raw_stderr;
  EXPECT_NE(late.raw_stderr.find("code = Unavailable"), std::string::npos) << late.raw_stderr;

  const RunResult r = FinishClient(client, seconds(30));
  EXPECT_EQ(r.exit_status, 0) << r.raw_stderr;
  ASSERT_GE(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[r.lines.size() - 1].rfind("Stream finished. Total size: ", 0), 0u) << r.raw_stderr;
  const std::optional<int> status = server.WaitForExit(seconds(20));
  ASSERT_TRUE(status.has_value()) << "the server did not end within the grace period";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, seconds(20));
  // The server ended its workers before it exited.
  for (pid_t pid : workers) EXPECT_TRUE(Gone(pid)) << "worker " << pid << " outlived the server";

  const std::string wav_path = OnlyWavFile();
  ASSERT_FALSE(wav_path.empty());
  const std::optional<Wav> wav = ReadWav(wav_path);
  ASSERT_TRUE(wav.has_value());
  EXPECT_GT(wav->Seconds(), 30.0);

  // The call ended after the signal, with all its audio, then the server.
  const std::vector<std::string> log = tts_test::LogLines(server.Log());
  ASSERT_GE(log.size(), 4u) << server.Log();
  EXPECT_EQ(log[log.size() - 1], "tts_server stopped");
  size_t signal_line = log.size(), call_line = log.size();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == "received SIGTERM: no new calls; calls in flight have 20 s to finish") signal_line = i;
    if (log[i].rfind("GenerateTTSStream voice=\"bm_george\" text_bytes=" + std::to_string(Prose(900).size()) + " ",
                     0) == 0) {
      call_line = i;
      EXPECT_NE(log[i].find(" status=OK"), std::string::npos) << log[i];
      char want[32];
      std::snprintf(want, sizeof want, "audio_seconds=%.3f ", wav->Seconds());
      EXPECT_NE(log[i].find(want), std::string::npos) << log[i];
    }
  }
  ASSERT_LT(signal_line, log.size()) << server.Log();
  ASSERT_LT(call_line, log.size()) << server.Log();
  EXPECT_LT(signal_line, call_line) << "the call had ended before the signal: " << server.Log();
}

// However the server ends, its workers follow: they end when their input
// closes.
TEST_F(ServerEndToEnd, WorkersNeverOutliveAKilledServer) {
  ServerProcess server({"-workers=3"});
  ASSERT_TRUE(server.ok()) << server.Log();
  const std::vector<pid_t> workers = WorkerPids(server);
  ASSERT_EQ(workers.size(), 3u) << server.Log();
  for (pid_t pid : workers) EXPECT_FALSE(Gone(pid));
  // In the middle of a call, so that a worker may be busy.
  const ClientProcess client = StartClient({server.Addr(), "-play=false", "-text=" + Prose(900)});
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& line : StderrLinesSoFar(client)) {
          if (line.rfind("Received chunk", 0) == 0) return true;
        }
        return false;
      },
      milliseconds(10000)));
  ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
  EXPECT_EQ(server.WaitForExit(seconds(5)), std::optional<int>(-1));
  for (pid_t pid : workers) {
    EXPECT_TRUE(WaitFor([&] { return Gone(pid); }, milliseconds(10000))) << "worker " << pid << " was left running";
  }
  const RunResult r = FinishClient(client, seconds(30));
  EXPECT_EQ(r.exit_status, 1) << r.raw_stderr;
}

// A lexicon is checked at start (a bad one stops it, naming its line) and
// loaded again on SIGHUP: a bad file then leaves the one before in effect.
TEST_F(ServerEndToEnd, LexiconsAreCheckedAtStartAndReloadedOnSighup) {
  const std::string path = dir_ + "/names.lex";
  auto write = [&](const std::string& contents) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(contents.c_str(), file);
    std::fclose(file);
  };
  write("tomato = toe mah toe\nbroken line\n");
  const std::string refused_log = dir_ + "/lexicon_refused.log";
  const pid_t refused =
      Spawn({TTS_SERVER_BINARY, "-listen=unix:" + dir_ + "/unused.sock", "-lexicon=" + path}, refused_log, tmp_);
  ASSERT_GT(refused, 0);
  EXPECT_EQ(Reap(refused, seconds(10)), std::optional<int>(1));
  EXPECT_NE(ReadFile(refused_log).find("line 2"), std::string::npos) << ReadFile(refused_log);

  write("tomato = toe mah toe\n");
  ServerProcess server({"-lexicon=" + path});
  ASSERT_TRUE(server.ok()) << server.Log();
  EXPECT_NE(server.Log().find("lexicons: 1 entries from 1 file"), std::string::npos) << server.Log();
  write("tomato = toe mah toe\nbroken line\n");
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  EXPECT_TRUE(WaitFor([&] { return server.Log().find("lexicons not reloaded") != std::string::npos; }, seconds(5)))
      << server.Log();
  write("tomato = toe mah toe\npotato = poe tay toe\n");
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  EXPECT_TRUE(WaitFor([&] { return server.Log().find("lexicons reloaded, entries in effect: 2") != std::string::npos; },
                      seconds(5)))
      << server.Log();
  EXPECT_EQ(server.Stop(seconds(10)), std::optional<int>(0));
}

TEST_F(ServerEndToEnd, ServerRefusesAnUnusableSetup) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"-listen=unix:/nonexistent-dir/tts.sock"},
       "cannot listen on unix:/nonexistent-dir/tts.sock: no such file or directory"},
      {{"-output_dir=/nonexistent-dir"}, "output_dir \"/nonexistent-dir\" is not a directory"},
      {{"-max_queue=-1"}, "max_queue must be 0 or more"},
      {{"-max_text_bytes=1048577"}, "max_text_bytes must be between 1 and 1048576"},
      {{"-max_text_bytes=0"}, "max_text_bytes must be between 1 and 1048576"},
      {{"-workers=0"}, "workers must be between 1 and 1024"},
      {{"-stall_timeout=-1"}, "stall_timeout must be between 0 and 86400 seconds"},
      {{"-worker_program=/nonexistent-dir/worker"},
       "cannot start the synthesis worker \"/nonexistent-dir/worker\": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv{TTS_SERVER_BINARY, "-listen=unix:" + dir_ + "/unused.sock"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string log_path = dir_ + "/refused.log";
    unlink(log_path.c_str());
    const pid_t pid = Spawn(argv, log_path, tmp_);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Reap(pid, seconds(10)), std::optional<int>(1));
    EXPECT_EQ(tts_test::LogLines(ReadFile(log_path)), std::vector<std::string>{c.line});
  }
}

#ifdef AFPLAY_STANDIN_BINARY
TEST_F(ServerEndToEnd, AfplayStandInChecksTheFiles) {
  const std::optional<Wav> spoken = Speak({"-text=Good evening."});
  ASSERT_TRUE(spoken.has_value());
  const std::string good = OnlyWavFile();
  // Cut short: the data chunk claims more than the file holds.
  const std::string bad = tmp_ + "/broken.wav";
  std::ofstream(bad, std::ios::binary) << ReadFile(good).substr(0, 100);
  struct Case {
    std::string path;
    int exit_status;
    std::string output_prefix;
  };
  char seconds_text[32];
  std::snprintf(seconds_text, sizeof seconds_text, "%.3f s", spoken->Seconds());
  const Case cases[] = {
      {good, 0, "afplay: " + good + ": 32-bit float, mono, 16000 Hz, " + seconds_text + "\n"},
      {bad, 1, "afplay: " + bad + ": "},
      {tmp_ + "/missing.wav", 1, "afplay: " + tmp_ + "/missing.wav: cannot open file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The test's bin/ holds no sound tools: the stand-in only checks.
    const std::string log_path = dir_ + "/afplay_standin.log";
    unlink(log_path.c_str());
    const pid_t pid = Spawn({AFPLAY_STANDIN_BINARY, c.path}, log_path, tmp_, bin_);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Reap(pid, seconds(10)), std::optional<int>(c.exit_status));
    const std::string output = ReadFile(log_path);
    EXPECT_EQ(output.rfind(c.output_prefix, 0), 0u) << output;
  }
}
#endif

}  // namespace
