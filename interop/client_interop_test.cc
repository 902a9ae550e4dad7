// Runs the built tts_client against a service written with another gRPC
// implementation (@grpc/grpc-js on Node.js, interop/scripted_service.js) in
// its three modes, with a fake afplay on PATH, and checks its exit status, log
// lines, the WAV file it writes and the requests as the other side decoded
// them. Skips when Node.js or interop/node_modules is missing.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llm/tts_client/client_test_support.h"

// Drives a client process against a Node.js service process and compares what each side saw. Serve
// starts a service with a JSON script and learns its port from its standard output; RunClient then
// passes that address to the client and collects its exit status and log lines. Afterwards the
// tests read the WAV files left in tmp_, the arguments the player got and the requests the service
// recorded in dir_. Serve has to come before RunClient, and one service can answer several runs.
// The fixture owns the service and stops it when another is served or the test ends.
extern char** environ;

namespace {

using tts_test::ReadFile;
using tts_test::RunResult;
using tts_test::U32At;

// Uses stat, so a symbolic link to a regular file counts too. A missing path or a directory gives
// false.
bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads a little-endian 16-bit value: bytes 0x20 0x00 give 32. The casts to unsigned char keep a
// byte of 0x80 or more from being sign-extended into the high bits. The caller makes sure offset +
// 1 is inside the string.
uint16_t U16At(const std::string& bytes, size_t offset) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                               (static_cast<unsigned char>(bytes[offset + 1]) << 8));
}

// Expects `wav` to be a mono 32-bit float WAV file at `rate` Hz holding
// exactly `audio`.
void ExpectFloatWav(const std::string& wav, uint32_t rate, const std::string& audio) {
  // This has to be fatal and come first: it returns before the fixed-offset reads below could run
  // past the end of a short file.
  ASSERT_EQ(wav.size(), 44 + audio.size());
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own tag and size field, 8 bytes of the 44-byte header: 12000
  // bytes of audio give 12036 in a file of 12044.
  EXPECT_EQ(U32At(wav, 4), 36 + audio.size());
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(U32At(wav, 16), 16u);
  EXPECT_EQ(U16At(wav, 20), 3);  // IEEE float
  EXPECT_EQ(U16At(wav, 22), 1);  // mono
  EXPECT_EQ(U32At(wav, 24), rate);
  // Bytes per second: one channel of 4-byte samples, so 24000 Hz gives 96000.
  EXPECT_EQ(U32At(wav, 28), rate * 4);
  EXPECT_EQ(U16At(wav, 32), 4);
  EXPECT_EQ(U16At(wav, 34), 32);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(U32At(wav, 40), audio.size());
  EXPECT_TRUE(wav.compare(44, std::string::npos, audio) == 0) << "the audio bytes differ";
}

// Reaps the child and returns its exit status, or -1 when a signal ended it. waitpid is repeated
// when it fails, as when a signal interrupts it, so pid must be a child that has not been reaped
// yet.
int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Adds the flag to those already set on the descriptor instead of replacing them.
void CloseOnExec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// interop/scripted_service.js running under Node.js with one script.
class NodeScriptedService {
 public:
  // Starts the service and waits up to 30 s for its port. Fails the test
  // (fatally) when it does not come up.
  void Start(const std::string& node, const std::string& dir, const std::string& script) {
    // Both files have fixed names in dir, so services started one after another in the same
    // directory use the same paths.
    record_path_ = dir + "/requests.txt";
    err_path_ = dir + "/service.stderr";
    int stdin_pipe[2], stdout_pipe[2];
    ASSERT_EQ(pipe(stdin_pipe), 0);
    ASSERT_EQ(pipe(stdout_pipe), 0);
    // If the service inherited the write end of its own stdin pipe, that copy would keep the pipe
    // open and it would never see end of file.
    for (int fd : {stdin_pipe[0], stdin_pipe[1], stdout_pipe[0], stdout_pipe[1]}) CloseOnExec(fd);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    // Its stdin is a pipe we hold open: should this process die, the
    // service sees end of file and exits too.
    tts_test::SpawnIo io;
    io.in_fd = stdin_pipe[0];
    io.out_fd = stdout_pipe[1];
    io.err_path = err_path_;
    pid_ = tts_test::Spawn({node, TTS_INTEROP_DIR "/scripted_service.js", "--script", script, "--record", record_path_,
                            "--exit-on-stdin-eof"},
                           env, io);
    // The parent drops its copies of the child's ends. With the write end of stdout closed here,
    // read below returns 0 as soon as the service dies, rather than the loop waiting out the 30
    // seconds.
    close(stdin_pipe[0]);
    close(stdout_pipe[1]);
    stdin_write_ = stdin_pipe[1];
    ASSERT_GT(pid_, 0) << "cannot start " << node;

    std::string out;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The port may arrive in pieces, so reading goes on until a newline. End of file or a read
    // error ends the loop early, and otherwise the deadline does.
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      pollfd p{stdout_pipe[0], POLLIN, 0};
      // The one-second timeout brings the loop back to its deadline check even when the service
      // prints nothing.
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[64];
      const ssize_t n = read(stdout_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    close(stdout_pipe[0]);
    // atoi stops at the newline, so "50051\n" gives 50051. Empty or non-numeric output gives 0,
    // which the assertion below reports along with the service's stderr.
    port_ = std::atoi(out.c_str());
    ASSERT_GT(port_, 0) << "the scripted service did not report its port; stderr:\n" << ReadFile(err_path_);
  }

  ~NodeScriptedService() {
    // The check matters: pid_ is -1 until Spawn has run, and kill with -1 would signal every
    // process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting leaves no zombie and makes sure the old service is gone before another one starts.
      WaitExit(pid_);
    }
    if (stdin_write_ >= 0) close(stdin_write_);
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // The requests it received, one line each, as its --record describes.
  std::vector<std::string> Requests() const {
    // A record file that does not exist gives an empty list, the same as no requests.
    std::vector<std::string> lines;
    std::ifstream in(record_path_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  pid_t pid_ = -1;
  int stdin_write_ = -1;
  int port_ = 0;
  std::string record_path_, err_path_;
};

class ClientInterop : public tts_test::ClientRunTest {
 protected:
  void SetUp() override {
    node_ = TTS_NODE_EXECUTABLE;
    // GTEST_SKIP returns from SetUp, so on a skip the base class's SetUp does not run and neither
    // does the test body.
    if (node_.empty() || access(node_.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "Node.js was not found when configuring; install it (scripts/install-deps.sh) "
                      "and configure again";
    }
    if (!IsFile(TTS_INTEROP_DIR "/node_modules/@grpc/grpc-js/package.json") ||
        !IsFile(TTS_INTEROP_DIR "/node_modules/@grpc/proto-loader/package.json")) {
      GTEST_SKIP() << TTS_INTEROP_DIR
          "/node_modules is missing @grpc/grpc-js or @grpc/proto-loader; "
          "run scripts/interop.sh (npm ci in interop/)";
    }
    ClientRunTest::SetUp();
  }

  void TearDown() override {
    // GoogleTest calls TearDown after a skip as well, when service_ is still empty and reset does
    // nothing. Otherwise the service stops before the base class's teardown, since its files lie
    // under dir_.
    service_.reset();
    ClientRunTest::TearDown();
  }

  // Starts a fresh scripted service for the next runs.
  void Serve(const std::string& script) {
    // The old process is stopped and reaped here, before the new one is started on the same record
    // file.
    service_.reset();
    service_.emplace();
    service_->Start(node_, dir_, script);
  }

  // Needs a service from Serve, as service_ is dereferenced unchecked. The address goes first,
  // ahead of the test's own flags.
  RunResult RunClient(const std::vector<std::string>& args) {
    std::vector<std::string> with_addr{"-addr=" + service_->Addr()};
    with_addr.insert(with_addr.end(), args.begin(), args.end());
    return Run(with_addr);
  }

  // Full paths of the client's WAV files.
  std::vector<std::string> WavPaths() const {
    std::vector<std::string> paths;
    for (const std::string& name : WavFiles()) paths.push_back(tmp_ + "/" + name);
    return paths;
  }

  // The client's first log line when text, voice and rate are left at their defaults. Tests that
  // change one of these spell the line out themselves.
  static constexpr const char* kSendingLine =
      "Sending request: text=\"Hello: This is a test of the TTS Client\", voice=\"bm_george\", "
      "rate=1.000000";
  static constexpr const char* kDefaultRequest =
      "input_text=\"Hello: This is a test of the TTS Client\" voice_model=\"bm_george\" speaking_rate=1";

  std::string node_;
  std::optional<NodeScriptedService> service_;
};

// The fill byte differs per chunk, so a lost, repeated or reordered chunk would show in the audio
// comparison, not just in the total of 4800 + 4800 + 2400 = 12000.
TEST_F(ClientInterop, StreamingModeWritesWholeWavAndPlaysIt) {
  Serve(R"({"stream": {"chunks": [{"size": 4800, "fill": "a", "rate": 24000},
                                  {"size": 4800, "fill": "b", "rate": 24000},
                                  {"size": 2400, "fill": "c", "rate": 24000}]}})");
  RunResult r = RunClient({});
  ASSERT_EQ(r.exit_status, 0) << r.raw_stderr;
  const std::vector<std::string> files = WavPaths();
  // Fatal, because files[0] is used in the expectations below.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{
                kSendingLine, "Received chunk: size=4800", "Received chunk: size=4800", "Received chunk: size=2400",
                "Stream finished. Total size: 12000 bytes, Sample rate: 24000", "Playing audio file: " + files[0]}));
  ExpectFloatWav(ReadFile(files[0]), 24000, std::string(4800, 'a') + std::string(4800, 'b') + std::string(2400, 'c'));
  EXPECT_EQ(PlayerArgs(), std::vector<std::string>{files[0]});
  EXPECT_EQ(service_->Requests(), std::vector<std::string>{std::string("GenerateTTSStream ") + kDefaultRequest});
}

TEST_F(ClientInterop, StreamCases) {
  struct Case {
    std::string name;
    std::string script;
    int exit_status;
    std::vector<std::string> lines_after_sending;  // up to the last line
    std::optional<std::string> audio;              // the WAV's audio; nullopt: no file
  };
  // In the first case the opening message has no rate, so 0 is the reference and both warnings say
  // "from 0", the second one too, although 16000 came in between. In the last case the message is
  // 4194309 bytes: 4194300 of audio, 5 for that field's tag and length, and 4 for the rate's tag
  // and value. That is 5 over the limit, though the audio alone would fit.
  const Case cases[] = {
      // Each rate is compared with the first message's.
      {"rate changes and unset fields",
       R"({"stream": {"chunks": [{}, {"size": 8, "rate": 16000}, {"size": 4, "rate": 22050}]}})",
       0,
       {"Received chunk: size=0", "Warning: Sample rate changed mid-stream from 0 to 16000", "Received chunk: size=8",
        "Warning: Sample rate changed mid-stream from 0 to 22050", "Received chunk: size=4",
        "Stream finished. Total size: 12 bytes, Sample rate: 0"},
       std::string(12, 'x')},
      {"paced chunks",
       R"({"stream": {"chunks": [{"size": 4, "rate": 8000, "repeat": 5, "delay_ms": 40}]}})",
       0,
       {"Received chunk: size=4", "Received chunk: size=4", "Received chunk: size=4", "Received chunk: size=4",
        "Received chunk: size=4", "Stream finished. Total size: 20 bytes, Sample rate: 8000"},
       std::string(20, 'x')},
      {"no message", R"({"stream": {}})", 1, {"streaming error: received no data from stream"}, std::nullopt},
      {"error after chunks, non-ASCII message",
       R"({"stream": {"chunks": [{"size": 4, "rate": 24000}],
                      "error": {"code": "INTERNAL", "details": "voix inconnue « zz » 100%"}}})",
       1,
       {"Received chunk: size=4",
        "streaming error: receiving stream: rpc error: code = Internal desc = voix inconnue « zz » 100%"},
       std::nullopt},
      {"chunk over the receive limit",
       R"({"stream": {"chunks": [{"size": 4, "rate": 24000}, {"size": 4194300, "rate": 24000}]}})",
       1,
       {"Received chunk: size=4",
        "streaming error: receiving stream: rpc error: code = ResourceExhausted desc = grpc: received "
        "message larger than max (4194309 vs. 4194304)"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the WAV file of the case before, so that the file count below belongs to this run
    // alone.
    ClearTmp();
    Serve(c.script);
    // Without playback no "Playing audio file" line follows, so the "Stream finished" line is the
    // last one in the cases that succeed.
    RunResult r = RunClient({"-play=false"});
    EXPECT_EQ(r.exit_status, c.exit_status) << r.raw_stderr;
    std::vector<std::string> want{kSendingLine};
    want.insert(want.end(), c.lines_after_sending.begin(), c.lines_after_sending.end());
    EXPECT_EQ(r.lines, want);
    const std::vector<std::string> files = WavPaths();
    if (c.audio) {
      ASSERT_EQ(files.size(), 1u);
      const std::string wav = ReadFile(files[0]);
      EXPECT_EQ(wav.size(), 44 + c.audio->size());
      EXPECT_EQ(wav.compare(44, std::string::npos, *c.audio), 0);
    } else {
      // Cases that fail after a good chunk also end up here: a partial stream must leave no WAV
      // file.
      EXPECT_TRUE(files.empty());
    }
  }
}

TEST_F(ClientInterop, LongStreamBeyondOneMessageLimitArrivesWhole) {
  // 200 messages of 20000 bytes: 4 MB in all, more than one message may
  // carry, through both sides' flow control.
  Serve(R"({"stream": {"chunks": [{"size": 20000, "fill": "s", "rate": 16000, "repeat": 199},
                                  {"size": 20000, "fill": "t", "rate": 16000}]}})");
  RunResult r = RunClient({"-play=false"});
  ASSERT_EQ(r.exit_status, 0) << r.raw_stderr;
  // One sending line, 200 chunk lines and the closing line. The chunk lines are therefore at
  // indexes 1 to 200.
  ASSERT_EQ(r.lines.size(), 202u);
  for (size_t i = 1; i <= 200; ++i) EXPECT_EQ(r.lines[i], "Received chunk: size=20000") << i;
  EXPECT_EQ(r.lines.back(), "Stream finished. Total size: 4000000 bytes, Sample rate: 16000");
  ASSERT_EQ(WavPaths().size(), 1u);
  // 199 × 20000 = 3980000 bytes of 's', then the single message of 't', which must come last.
  ExpectFloatWav(ReadFile(WavPaths()[0]), 16000, std::string(3980000, 's') + std::string(20000, 't'));
}

// The newline in the text is escaped as backslash and n in both the client's log and the service's
// record, so each entry stays on one line. A bare -use_bytes turns the flag on, and -voice=
// replaces the default voice with an empty one.
TEST_F(ClientInterop, BytesModeWritesWavAndSendsRequestFields) {
  Serve(R"({"unary": {"size": 9600, "fill": "q", "rate": 22050}})");
  RunResult r = RunClient({"-stream=false", "-use_bytes", "-text=hi\nthere é", "-voice=", "-rate=0.1"});
  ASSERT_EQ(r.exit_status, 0) << r.raw_stderr;
  ASSERT_EQ(WavPaths().size(), 1u);
  const std::string path = WavPaths()[0];
  EXPECT_EQ(r.lines, (std::vector<std::string>{"Sending request: text=\"hi\\nthere é\", voice=\"\", rate=0.100000",
                                               "TTS bytes received. Sample rate: 22050, Size: 9600 bytes",
                                               "Saved audio to: " + path, "Playing audio file: " + path}));
  ExpectFloatWav(ReadFile(path), 22050, std::string(9600, 'q'));
  EXPECT_EQ(PlayerArgs(), std::vector<std::string>{path});
  // The rate travels as a 32-bit float; an empty voice is still sent.
  EXPECT_EQ(service_->Requests(),
            std::vector<std::string>{
                "GenerateTTS input_text=\"hi\\nthere é\" voice_model=\"\" speaking_rate=0.10000000149011612"});
}

// With streaming off and no -use_bytes, the client gets a path back instead of audio. It hands
// that path to the player unchanged and writes no WAV itself; the space in the name shows that it
// arrives as one argument.
TEST_F(ClientInterop, LocalFileModePlaysTheServicePath) {
  Serve(R"({"local": {"path": "/srv/speech/out 1.wav"}})");
  RunResult r = RunClient({"-stream=false", "-voice=ef_lucia", "-rate=2"});
  ASSERT_EQ(r.exit_status, 0) << r.raw_stderr;
  EXPECT_EQ(r.lines, (std::vector<std::string>{"Sending request: text=\"Hello: This is a test of the TTS Client\", "
                                               "voice=\"ef_lucia\", rate=2.000000",
                                               "TTS generated successfully. File path: /srv/speech/out 1.wav",
                                               "Playing audio file: /srv/speech/out 1.wav"}));
  EXPECT_EQ(PlayerArgs(), std::vector<std::string>{"/srv/speech/out 1.wav"});
  EXPECT_TRUE(WavPaths().empty());
  EXPECT_EQ(service_->Requests(),
            std::vector<std::string>{"GenerateTTSLocalFile input_text=\"Hello: This is a test of the TTS "
                                     "Client\" voice_model=\"ef_lucia\" speaking_rate=2"});
}

// A single service answers all three runs, each reaching a different method, so its record must
// hold three requests at the end. Each run logs two lines, the sending line and the error, and
// nothing is saved or played.
TEST_F(ClientInterop, ServiceErrorsInEachMode) {
  Serve(R"({"stream": {"error": {"code": "INVALID_ARGUMENT", "details": "bad voice"}},
            "unary": {"error": {"code": "RESOURCE_EXHAUSTED", "details": "busy"}},
            "local": {"error": {"code": "UNAVAILABLE", "details": "gone"}}})");
  struct Case {
    std::vector<std::string> args;
    std::string last_line;
  };
  const Case cases[] = {
      {{}, "streaming error: receiving stream: rpc error: code = InvalidArgument desc = bad voice"},
      {{"-stream=false", "-use_bytes"},
       "could not generate TTS (bytes): rpc error: code = ResourceExhausted desc = busy"},
      {{"-stream=false"}, "could not generate TTS (local file): rpc error: code = Unavailable desc = gone"},
  };
  for (const Case& c : cases) {
    RunResult r = RunClient(c.args);
    EXPECT_EQ(r.exit_status, 1) << r.raw_stderr;
    EXPECT_EQ(r.lines.size(), 2u) << r.raw_stderr;
    EXPECT_EQ(r.lines.back(), c.last_line);
  }
  EXPECT_TRUE(WavPaths().empty());
  EXPECT_TRUE(PlayerArgs().empty());
  EXPECT_EQ(service_->Requests().size(), 3u);
}

}  // namespace
