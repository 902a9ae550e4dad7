// Runs the built tts_live against a scripted live service on loopback, its
// standard input a pipe the test writes slowly, and checks what it writes,
// logs and exits with — also when stopped by real SIGINTs.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "llm/tts_live/live_test_support.h"

namespace {

using std::chrono::milliseconds;
using tts::Error;
using tts::StatusCode;
using tts_live_test::InputPipe;
using tts_live_test::Loopback;
using tts_live_test::Names;
using tts_live_test::ReadFile;
using tts_live_test::ScriptedCall;
using tts_live_test::ScriptedLive;
using tts_live_test::TempDir;
using tts_live_test::U32At;
using tts_live_test::WaitFor;

constexpr int32_t kRate = 1000;  // 4000 bytes of audio a second

// The tool started with its standard input from a pipe and its output in
// files; killed and reaped when the test ends, however it ends.
class LiveProcess {
 public:
  LiveProcess(std::vector<std::string> args, const InputPipe& input, const std::string& dir,
              const std::string& tmpdir) {
    stdout_path_ = dir + "/stdout";
    stderr_path_ = dir + "/stderr";
    std::vector<std::string> argv{TTS_LIVE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"TMPDIR=" + tmpdir, "PATH=/usr/bin:/bin"};
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) env.push_back(std::string("TSAN_OPTIONS=") + tsan);
    // The child gets its standard streams and nothing else the test process
    // may have inherited, so that what it holds open is its own doing.
    std::vector<int> kept_open;
    for (int fd = 3; fd < 1024; ++fd) {
      const int flags = fcntl(fd, F_GETFD);
      if (flags == -1 || (flags & FD_CLOEXEC)) continue;
      fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      kept_open.push_back(fd);
    }
    std::vector<char*> cargv, cenv;
    for (std::string& s : argv) cargv.push_back(s.data());
    for (std::string& s : env) cenv.push_back(s.data());
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input.read_fd(), 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child starts with the default dispositions, whatever the test's.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data()) != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << cargv[0];
    }
    posix_spawnattr_destroy(&attr);
    for (int fd : kept_open) fcntl(fd, F_SETFD, 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  ~LiveProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Waits for the end, at most `timeout` (then kills it and fails the
  // test); returns the wait status.
  int Wait(milliseconds timeout = milliseconds(30000)) {
    int status = 0;
    if (pid_ <= 0) return -1;
    if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) {
      ADD_FAILURE() << "tts_live ran longer than " << timeout.count() << " ms";
      return -1;  // the destructor kills it
    }
    pid_ = -1;
    return status;
  }

  std::string Stdout() const { return ReadFile(stdout_path_); }

  // The log lines so far, without their time stamps.
  std::vector<std::string> Lines() const { return tts_test::LogLines(ReadFile(stderr_path_)); }

  bool Logged(const std::string& prefix) const {
    for (const std::string& line : Lines()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::string stdout_path_, stderr_path_;
};

class LiveEndToEnd : public testing::Test {
 protected:
  LiveEndToEnd() : loop_(service_) {}

  std::vector<std::string> Args(std::vector<std::string> more) const {
    more.insert(more.begin(), "-addr=" + loop_.Addr());
    return more;
  }

  // Receives the text until `bytes` of it came, then sends half a second of
  // audio and the words "One" and "two", then holds until the client
  // cancels (answering with the end when `answer_cancel`) or cuts off.
  ScriptedLive::Script SpeakFirstSentence(size_t bytes, bool answer_cancel) {
    return [=](ScriptedCall& call) {
      size_t got = 0;
      while (got < bytes) {
        tts_grpc::LiveRequest request;
        if (Error e = call.Recv(request)) return e;
        got += request.text().size();
      }
      if (Error e = call.Audio(std::string(2000, 'a'), kRate)) return e;
      if (Error e = call.Word("One", 0, 3, 0, 0.25)) return e;
      if (Error e = call.Word("two", 4, 7, 0.25, 0.5)) return e;
      const bool closed = call.RecvUntilEndOrCancel();
      if (!answer_cancel || closed) {
        call.HoldUntilCancelled();
        return Error::Status(StatusCode::kCanceled, "gone");
      }
      if (Error e = call.End(8, 0.5)) return e;
      return Error::Status(StatusCode::kCanceled, "cancelled");
    };
  }

  ScriptedLive service_;
  Loopback loop_;
  TempDir dir_;  // the process's output files, and named files
  TempDir tmp_;  // its TMPDIR
};

// Text written slowly, in pieces that break words, is spoken as it comes;
// `-o -` streams the WAV to standard output and the captions follow the
// words as written.
TEST_F(LiveEndToEnd, SlowlyPipedTextBecomesAWavStreamAndCaptions) {
  service_.SetScript([](ScriptedCall& call) {
    // Each piece is answered with its audio before the next is written.
    std::string text;
    for (;;) {
      tts_grpc::LiveRequest request;
      Error err = call.Recv(request);
      if (err.Is(tts::EndOfStream())) break;
      if (err) return err;
      if (!request.has_text()) continue;
      text += request.text();
      if (Error e = call.Audio(std::string(400, static_cast<char>('a' + text.size() % 26)), kRate)) return e;
    }
    if (text != "Hello, world. This is live.") return Error::New("text arrived as \"" + text + "\"");
    if (Error e = call.Word("Hello", 0, 5, 0, 0.1)) return e;
    if (Error e = call.Word("world", 7, 12, 0.1, 0.2)) return e;
    if (Error e = call.Word("This", 14, 18, 0.2, 0.25)) return e;
    if (Error e = call.Word("is", 19, 21, 0.25, 0.27)) return e;
    if (Error e = call.Word("live", 22, 26, 0.27, 0.3)) return e;
    return call.End(static_cast<int64_t>(text.size()), 0.3);
  });
  InputPipe input;
  const std::string captions = dir_.path() + "/talk.vtt";
  LiveProcess live(Args({"-o", "-", "-captions", captions, "-voice=af_x", "-rate=1.5"}), input, dir_.path(),
                   tmp_.path());
  std::string want_audio;
  size_t written = 0;
  const std::vector<std::string> pieces = {"Hel", "lo, wor", "ld. This is", " live."};
  for (size_t i = 0; i < pieces.size(); ++i) {
    input.Write(pieces[i]);
    written += pieces[i].size();
    want_audio += std::string(400, static_cast<char>('a' + written % 26));
    // Each piece arrives whole, as a piece of its own, before the next is written.
    ASSERT_TRUE(WaitFor([&] {
      auto call = service_.LastCall();
      return call && call->texts == static_cast<int>(i + 1) && call->Text().size() == written;
    })) << "\""
        << pieces[i] << "\" was not sent as it came";
  }
  input.Close();
  const int status = live.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << testing::PrintToString(live.Lines());

  const std::string out = live.Stdout();
  ASSERT_GE(out.size(), 44u);
  EXPECT_EQ(out.substr(0, 4), "RIFF");
  EXPECT_EQ(U32At(out, 4), 0xFFFFFFFFu);
  EXPECT_EQ(U32At(out, 24), static_cast<uint32_t>(kRate));
  EXPECT_EQ(U32At(out, 40), 0xFFFFFFFFu);
  EXPECT_EQ(out.substr(44), want_audio);
  EXPECT_EQ(ReadFile(captions),
            "WEBVTT\n\n00:00:00.000 --> 00:00:00.200\nHello, world.\n\n"
            "00:00:00.200 --> 00:00:00.300\nThis is live.\n\n");
  EXPECT_EQ(live.Lines(),
            (std::vector<std::string>{
                "Speaking standard input: voice=\"af_x\", rate=1.500000", "Receiving audio. Sample rate: 1000",
                "Live speech finished. Text: 27 bytes, audio: 1600 bytes (0.30 s), Sample rate: 1000",
                "Audio written to standard output", "Saved captions to: " + captions + " (2 cues)"}));
  const auto requests = service_.LastCall()->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].start().voice_model(), "af_x");
  EXPECT_EQ(requests[0].start().speaking_rate(), 1.5f);
  EXPECT_TRUE(Names(tmp_.path()).empty());
}

// Ctrl-C sends `cancel`; the tool waits for the end, says how much was
// spoken, keeps that audio and exits with 1. Meanwhile none of its
// descriptors would outlive an exec.
TEST_F(LiveEndToEnd, CtrlCCancelsAndKeepsWhatWasSpoken) {
  const std::string text = "One two. Three four.";
  service_.SetScript(SpeakFirstSentence(text.size(), /*answer_cancel=*/true));
  InputPipe input;
  LiveProcess live(Args({}), input, dir_.path(), tmp_.path());
  input.Write(text);  // and the text goes on: the pipe stays open
  ASSERT_TRUE(WaitFor([&] { return live.Logged("Receiving audio"); })) << testing::PrintToString(live.Lines());
#if defined(__linux__)
  const std::string fds = "/proc/" + std::to_string(live.pid()) + "/fdinfo";
  for (const std::string& fd : Names(fds)) {
    if (std::stoi(fd) <= 2) continue;
    std::smatch flags;
    const std::string info = ReadFile(fds + "/" + fd);
    ASSERT_TRUE(std::regex_search(info, flags, std::regex(R"(flags:\s*([0-7]+))"))) << info;
    EXPECT_TRUE(std::stoul(flags[1], nullptr, 8) & O_CLOEXEC) << "descriptor " << fd << ": " << info;
  }
#endif
  ASSERT_EQ(kill(live.pid(), SIGINT), 0);
  const int status = live.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::vector<std::string> wavs = Names(tmp_.path());
  ASSERT_EQ(wavs.size(), 1u);
  const std::string path = tmp_.path() + "/" + wavs[0];
  EXPECT_EQ(live.Lines(),
            (std::vector<std::string>{"Speaking standard input: voice=\"bm_george\", rate=1.000000",
                                      "Receiving audio. Sample rate: 1000",
                                      "Interrupted: cancelling the call (Ctrl-C again stops at once)",
                                      "Spoken: 8 of 20 bytes of text, 0.50 s of audio", "Saved audio to: " + path}));
  const std::string wav = ReadFile(path);
  ASSERT_EQ(wav.size(), 2044u);
  EXPECT_EQ(U32At(wav, 40), 2000u);
  EXPECT_EQ(wav.substr(44), std::string(2000, 'a'));
  EXPECT_TRUE(service_.LastCall()->cancel_received);
}

// A second Ctrl-C, while the service keeps the tool waiting for the end,
// ends it at once by SIGINT, and no partial file stays.
TEST_F(LiveEndToEnd, SecondCtrlCEndsAtOnceLeavingNoPartialFile) {
  const std::string text = "One two. Three four.";
  service_.SetScript(SpeakFirstSentence(text.size(), /*answer_cancel=*/false));
  InputPipe input;
  LiveProcess live(Args({"-captions", dir_.path() + "/talk.srt"}), input, dir_.path(), tmp_.path());
  input.Write(text);
  ASSERT_TRUE(WaitFor([&] { return live.Logged("Receiving audio"); })) << testing::PrintToString(live.Lines());
  ASSERT_EQ(kill(live.pid(), SIGINT), 0);
  ASSERT_TRUE(WaitFor([&] { return service_.LastCall()->cancel_received.load(); }));
  const auto second = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(live.pid(), SIGINT), 0);
  const int status = live.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - second, milliseconds(3000)) << "not at once";
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(Names(tmp_.path()).empty()) << testing::PrintToString(Names(tmp_.path()));
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"stderr", "stdout"}));
}

}  // namespace
