// tts_server's HTTP door against independent clients on Node.js: the
// official speech API client (openai) unchanged, for every format, its
// answers decoded by ffprobe; and the web page in headless Chromium driven
// by puppeteer-core (interop/http/*.js), live mode and Stop included, its screenshot kept in the build
// tree. Skips when Node.js, interop/http/node_modules or Chromium is missing.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "llm/tts_server/testing/decoder_probe.h"
#include "llm/tts_server/testing/server_process.h"

namespace {

using tts_server::testing_support::ServerProcess;

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

struct NodeRun {
  int status = -1;  // exit status; -1 after a signal or a timeout
  std::string output;
};

// Runs `script` under Node.js with `args`, killing it after `timeout`.
NodeRun RunNode(const std::string& script, std::vector<std::string> args, const std::string& dir,
                std::chrono::seconds timeout) {
  std::vector<std::string> argv{TTS_NODE_EXECUTABLE, std::string(TTS_HTTP_INTEROP_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  tts_test::SpawnIo io;
  io.out_path = dir + "/" + script + ".out";
  const char* home = getenv("HOME");
  const pid_t pid =
      tts_test::Spawn(argv, {"PATH=/usr/bin:/bin", "TMPDIR=" + dir, std::string("HOME=") + (home ? home : dir)}, io);
  NodeRun run;
  if (pid <= 0) return run;
  int status = 0;
  if (!tts_test::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    run.output = "(killed after " + std::to_string(timeout.count()) + " s)\n";
  } else if (WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  run.output += tts_test::ReadFile(io.out_path);
  return run;
}

class HttpDoorInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TTS_NODE_EXECUTABLE).empty()) GTEST_SKIP() << "Node.js was not found when configuring";
    if (!Exists(std::string(TTS_HTTP_INTEROP_DIR) + "/node_modules")) {
      GTEST_SKIP() << "interop/http/node_modules is missing: run npm ci in interop/http (scripts/interop.sh does)";
    }
  }
};

TEST_F(HttpDoorInterop, TheOfficialClientGetsEveryFormat) {
  if (!tts_http_test::HaveFfprobe()) GTEST_SKIP() << "ffprobe (Debian package ffmpeg) is not installed";
  ServerProcess server(TTS_SERVER_BINARY);
  ASSERT_GT(server.port(), 0) << server.log();
  const NodeRun run =
      RunNode("speech_client.js", {server.url(), server.dir()}, server.dir(), std::chrono::seconds(120));
  if (run.status == 77) GTEST_SKIP() << run.output;
  ASSERT_EQ(run.status, 0) << run.output << "\nserver:\n" << server.log();
  EXPECT_NE(run.output.find("refused 400: 400 invalid voice \"nobody\""), std::string::npos) << run.output;
  const std::string pcm = tts_test::ReadFile(server.dir() + "/client.pcm");
  const double spoken = static_cast<double>(pcm.size()) / 2 / 24000;
  EXPECT_GT(spoken, 3.0);
  const std::pair<const char*, const char*> formats[] = {{"mp3", "mp3"},   {"opus", "opus"},     {"aac", "aac"},
                                                         {"flac", "flac"}, {"wav", "pcm_s16le"}, {"pcm", "pcm_s16le"}};
  for (const auto& [format, codec] : formats) {
    SCOPED_TRACE(format);
    auto decoded = tts_http_test::DecodeWithFfprobe(server.dir() + "/client." + format, std::string(format) == "pcm");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->codec, codec);
    EXPECT_EQ(decoded->channels, 1);
    // The same voice (flite) every time: lengths agree up to codec framing.
    EXPECT_NEAR(decoded->seconds, spoken, 0.15);
  }
}

TEST_F(HttpDoorInterop, ThePageSpeaksInHeadlessChromium) {
  if (!Exists(TTS_CHROMIUM_EXECUTABLE)) GTEST_SKIP() << "Chromium (Debian package chromium) is not installed";
  ServerProcess server(TTS_SERVER_BINARY);
  ASSERT_GT(server.port(), 0) << server.log();
  const std::string artifacts = TTS_HTTP_ARTIFACT_DIR;
  mkdir(artifacts.c_str(), 0755);
  unlink((artifacts + "/page.png").c_str());
  const NodeRun run = RunNode("page_check.js", {server.url(), artifacts, TTS_CHROMIUM_EXECUTABLE}, server.dir(),
                              std::chrono::seconds(150));
  if (run.status == 77) GTEST_SKIP() << run.output;
  ASSERT_EQ(run.status, 0) << run.output << "\nserver:\n" << server.log();
  EXPECT_NE(run.output.find("mp3 playable"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("wav playable"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("pcm spoken with highlighting"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("live words="), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("stopped spoken_text_end="), std::string::npos) << run.output;
  const std::string png = tts_test::ReadFile(artifacts + "/page.png");
  ASSERT_GT(png.size(), 1000u) << "no screenshot";
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // The page's own calls went through the door.
  EXPECT_NE(server.log().find("format=mp3"), std::string::npos);
  EXPECT_NE(server.log().find("format=wav"), std::string::npos);
  // Three live sessions, the last one cancelled by Stop.
  EXPECT_NE(server.log().find("/v1/audio/speech/live "), std::string::npos) << server.log();
  EXPECT_NE(server.log().find("error=\"the client cancelled the call\" status=Canceled"), std::string::npos)
      << server.log();
}

}  // namespace
