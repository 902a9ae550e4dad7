// The built tts_server with its real engines, spoken to over HTTP: every
// format decoded by ffprobe, streaming of a long text, gRPC calls in the
// metrics, the key from a file, and a graceful stop with a call in flight.
// The target defines TTS_SERVER_BINARY and TTS_CLIENT_BINARY.

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "llm/tts_server/testing/decoder_probe.h"
#include "llm/tts_server/testing/raw_connection.h"
#include "llm/tts_server/testing/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tts_server::testing_support::ServerProcess;

std::string SpeechBody(const std::string& text, const std::string& voice, const std::string& format) {
  return nlohmann::json{{"model", "any"}, {"input", text}, {"voice", voice}, {"response_format", format}}.dump();
}

std::string LongText(int sentences) {
  std::string text;
  for (int i = 0; i < sentences; ++i)
    text += "The birch canoe slid on the smooth planks, sentence " + std::to_string(i) + ". ";
  return text;
}

httplib::Client ClientFor(const ServerProcess& server) {
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(std::chrono::seconds(60));
  return client;
}

struct Format {
  const char* name;
  const char* codec;
  int rate;
  double tolerance;  // seconds; MP3 and AAC frames add priming and padding
};

// espeak-ng's length of one text varies by some 10 ms from run to run, and
// each format is a run of its own.
constexpr double kRunToRun = 0.03;

TEST(HttpE2e, EveryFormatDecodesToTheLengthSpoken) {
  if (!tts_http_test::HaveFfprobe()) GTEST_SKIP() << "ffprobe (Debian package ffmpeg) is not installed";
  ServerProcess server(TTS_SERVER_BINARY);
  ASSERT_GT(server.port(), 0) << server.log();
  httplib::Client client = ClientFor(server);
  const Format formats[] = {
      {"mp3", "mp3", 24000, 0.12},  {"opus", "opus", 48000, 0.02},    {"aac", "aac", 24000, 0.12},
      {"flac", "flac", 24000, 0.0}, {"wav", "pcm_s16le", 24000, 0.0},
  };
  const std::string text = "Glue the sheet to the dark blue background. It is easy to tell the depth of a well.";
  // flite (16 kHz) through an alias, and espeak-ng (22050 Hz).
  for (const char* voice : {"alloy", "ef_lucia"}) {
    SCOPED_TRACE(voice);
    auto pcm = client.Post("/v1/audio/speech", SpeechBody(text, voice, "pcm"), "application/json");
    ASSERT_TRUE(pcm && pcm->status == 200);
    const double spoken = static_cast<double>(pcm->body.size()) / 2 / 24000;
    EXPECT_GT(spoken, 2.0);
    for (const Format& f : formats) {
      SCOPED_TRACE(f.name);
      auto result = client.Post("/v1/audio/speech", SpeechBody(text, voice, f.name), "application/json");
      ASSERT_TRUE(result);
      ASSERT_EQ(result->status, 200) << result->body;
      const std::string path = server.dir() + "/speech." + f.name;
      std::ofstream(path, std::ios::binary) << result->body;
      auto decoded = tts_http_test::DecodeWithFfprobe(path, false);
      ASSERT_TRUE(decoded.has_value()) << "ffprobe could not decode the " << f.name << " answer";
      EXPECT_EQ(decoded->codec, f.codec);
      EXPECT_EQ(decoded->sample_rate, f.rate);
      EXPECT_EQ(decoded->channels, 1);
      EXPECT_NEAR(decoded->seconds, spoken, f.tolerance + kRunToRun);
    }
  }
}

// The libraries mapped into process `pid` (Linux), one path a line.
std::string MappedLibraries(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string all;
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) all += line.substr(slash) + "\n";
  }
  return all;
}

// The process facing the network holds no engine, and loads FFmpeg's codec
// library only when a client first asks for AAC.
TEST(HttpE2e, TheServerLoadsNoEngineAndAacOnlyWhenAsked) {
  ServerProcess server(TTS_SERVER_BINARY);
  ASSERT_GT(server.port(), 0) << server.log();
  const std::string at_start = MappedLibraries(server.pid());
  if (at_start.empty()) GTEST_SKIP() << "no /proc/<pid>/maps here";
  for (const char* library : {"libflite", "libespeak-ng", "libavcodec"}) {
    EXPECT_EQ(at_start.find(library), std::string::npos) << library << " in\n" << at_start;
  }
  httplib::Client client = ClientFor(server);
  auto mp3 = client.Post("/v1/audio/speech", SpeechBody("Hello there.", "alloy", "mp3"), "application/json");
  ASSERT_TRUE(mp3 && mp3->status == 200);
  EXPECT_EQ(MappedLibraries(server.pid()).find("libavcodec"), std::string::npos);
  auto aac = client.Post("/v1/audio/speech", SpeechBody("Hello there.", "alloy", "aac"), "application/json");
  ASSERT_TRUE(aac && aac->status == 200);
  EXPECT_GT(aac->body.size(), 1000u);
  EXPECT_EQ(static_cast<unsigned char>(aac->body[0]), 0xFF);  // an ADTS frame
  EXPECT_NE(MappedLibraries(server.pid()).find("libavcodec"), std::string::npos);
}

// A worker started while clients hold connections to both doors holds none
// of their sockets (nor the listening ones): it has only its pipes.
TEST(HttpE2e, AReplacementWorkerHoldsNoSocketOfTheService) {
  ServerProcess server(TTS_SERVER_BINARY, {"-workers=1"});
  ASSERT_GT(server.port(), 0) << server.log();
  std::smatch m;
  std::string log = server.log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(1 synthesis workers \(.*\), pids (\d+))"))) << log;
  const pid_t worker = std::stoi(m[1]);
  httplib::Client http = ClientFor(server);
  ASSERT_EQ(http.Post("/v1/audio/speech", SpeechBody("Hello.", "bm_george", "pcm"), "application/json")->status, 200);
  // A gRPC connection held open beside it, by the client program.
  tts_test::SpawnIo io;
  io.out_path = server.dir() + "/client.log";
  const pid_t grpc_client =
      tts_test::Spawn({TTS_CLIENT_BINARY, "-addr=" + server.socket(), "-play=false", "-text=" + LongText(400)},
                      {"PATH=/usr/bin:/bin", "TMPDIR=" + server.dir()}, io);
  ASSERT_GT(grpc_client, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(kill(worker, SIGKILL), 0);
  const std::regex replaced("synthesis worker " + std::to_string(worker) + ": .*replaced by worker (\\d+)");
  ASSERT_TRUE(tts_test::WaitFor(
      [&] {
        log = server.log();
        return std::regex_search(log, m, replaced);
      },
      std::chrono::milliseconds(5000)))
      << log;
  const std::string fd_dir = "/proc/" + std::string(m[1]) + "/fd";
  int sockets = 0, descriptors = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
    ++descriptors;
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++sockets;
  }
  EXPECT_GT(descriptors, 0) << fd_dir;
  EXPECT_EQ(sockets, 0);
  kill(grpc_client, SIGKILL);
  waitpid(grpc_client, nullptr, 0);
}

// The first audio bytes of a long text arrive after its first sentence,
// long before the last.
TEST(HttpE2e, ALongTextStreamsFromItsFirstSentence) {
  ServerProcess server(TTS_SERVER_BINARY);
  ASSERT_GT(server.port(), 0) << server.log();
  httplib::Client client = ClientFor(server);
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/audio/speech";
  req.body = SpeechBody(LongText(60), "bm_george", "mp3");
  req.set_header("Content-Type", "application/json");
  const auto start = Clock::now();
  std::optional<Clock::duration> first;
  size_t bytes = 0;
  req.content_receiver = [&](const char*, size_t n, uint64_t, uint64_t) {
    if (!first) first = Clock::now() - start;
    bytes += n;
    return true;
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  ASSERT_TRUE(client.send(req, res, error)) << httplib::to_string(error);
  const auto total = Clock::now() - start;
  ASSERT_EQ(res.status, 200);
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(bytes, 100000u);
  EXPECT_LT(*first * 4, total) << "first bytes after " << std::chrono::duration<double>(*first).count()
                               << " s, the last after " << std::chrono::duration<double>(total).count() << " s";
}

// A gRPC call moves the metrics too, beside the HTTP calls; the workers'
// gauges come from the synthesis pool.
TEST(HttpE2e, MetricsCountGrpcAndHttpCalls) {
  ServerProcess server(TTS_SERVER_BINARY, {"-workers=2"});
  ASSERT_GT(server.port(), 0) << server.log();
  tts_test::SpawnIo io;
  io.out_path = server.dir() + "/client.log";
  const pid_t client_pid =
      tts_test::Spawn({TTS_CLIENT_BINARY, "-addr=" + server.socket(), "-play=false", "-text=Hello there."},
                      {"PATH=/usr/bin:/bin", "TMPDIR=" + server.dir()}, io);
  ASSERT_GT(client_pid, 0);
  int status = 0;
  waitpid(client_pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tts_test::ReadFile(io.out_path);
  httplib::Client client = ClientFor(server);
  ASSERT_EQ(client.Post("/v1/audio/speech", SpeechBody("Hi.", "nova", "opus"), "application/json")->status, 200);
  const std::string metrics = client.Get("/metrics")->body;
  EXPECT_NE(metrics.find("tts_calls_total{interface=\"grpc\",method=\"GenerateTTSStream\",status=\"OK\"} 1\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("tts_calls_total{interface=\"http\",method=\"/v1/audio/speech\",status=\"OK\"} 1\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("tts_first_audio_seconds_count{interface=\"grpc\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("tts_workers 2\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("tts_workers_busy 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("tts_worker_restarts_total 0\n"), std::string::npos) << metrics;
}

// HTTP calls are synthesized by the worker processes: killing the only
// worker mid-call fails that call, and a replacement serves the next one.
TEST(HttpE2e, AWorkerKilledMidCallFailsOnlyThatCallAndIsReplaced) {
  ServerProcess server(TTS_SERVER_BINARY, {"-workers=1"});
  ASSERT_GT(server.port(), 0) << server.log();
  std::smatch m;
  const std::string log = server.log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(1 synthesis workers \(.*\), pids (\d+))"))) << log;
  const pid_t worker = std::stoi(m[1]);
  httplib::Client client = ClientFor(server);
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/audio/speech";
  req.body = SpeechBody(LongText(200), "bm_george", "pcm");
  req.set_header("Content-Type", "application/json");
  std::atomic<bool> killed{false};
  size_t bytes = 0;
  req.content_receiver = [&](const char*, size_t n, uint64_t, uint64_t) {
    if (!killed.exchange(true)) {
      // Between two sentences the worker waits for its next job, and a
      // worker killed then is replaced without failing anything: kill it
      // while it synthesizes.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < until) {
        std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t name_end = line.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'R') break;
      }
      kill(worker, SIGKILL);
    }
    bytes += n;
    return true;
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  // The worker is killed while it synthesizes, but its job may still end
  // just before the kill (or the call's buffer fills up and leaves it idle):
  // then no call has lost anything and the worker is replaced as an idle one.
  const bool whole = client.send(req, res, error);
  EXPECT_TRUE(killed);
  if (!whole) {
    EXPECT_LT(bytes, 24000u * 2 * 600) << "all of the text was spoken";
  }

  auto next = client.Post("/v1/audio/speech", SpeechBody("Hello again.", "bm_george", "pcm"), "application/json");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200) << next->body;
  EXPECT_GT(next->body.size(), 24000u) << "less than half a second of audio";
  const std::string metrics = client.Get("/metrics")->body;
  EXPECT_NE(metrics.find("tts_worker_restarts_total 1\n"), std::string::npos) << metrics;
  if (whole) {
    EXPECT_EQ(res.status, 200);
  } else {
    EXPECT_NE(metrics.find("tts_calls_total{interface=\"http\",method=\"/v1/audio/speech\",status=\"Internal\"} 1\n"),
              std::string::npos)
        << metrics;
  }
  EXPECT_NE(server.log().find("synthesis worker " + std::to_string(worker) + ": "), std::string::npos) << server.log();
}

TEST(HttpE2e, TheKeyComesFromAFileAndStaysOutOfTheLog) {
  const std::string key_file = ::testing::TempDir() + "/tts_http_key";
  std::ofstream(key_file) << "  k3y-from-a-file\n";
  ServerProcess server(TTS_SERVER_BINARY, {"-api_key_file=" + key_file});
  ASSERT_GT(server.port(), 0) << server.log();
  httplib::Client client = ClientFor(server);
  const std::string body = SpeechBody("Hi.", "", "wav");
  EXPECT_EQ(client.Post("/v1/audio/speech", body, "application/json")->status, 401);
  EXPECT_EQ(
      client.Post("/v1/audio/speech", {{"Authorization", "Bearer k3y-from-a-file"}}, body, "application/json")->status,
      200);
  EXPECT_EQ(client.Get("/healthz")->status, 200);
  EXPECT_NE(server.log().find("requests need the API key"), std::string::npos);
  EXPECT_EQ(server.log().find("k3y"), std::string::npos) << server.log();
  unlink(key_file.c_str());
}

// SIGTERM with a long call in flight: health turns 503, the call still
// ends complete, the server exits 0.
TEST(HttpE2e, AGracefulStopLetsAStreamingCallFinish) {
  ServerProcess server(TTS_SERVER_BINARY, {"-grace_period=60"});
  ASSERT_GT(server.port(), 0) << server.log();
  std::promise<void> first_bytes;
  auto call = std::async(std::launch::async, [&] {
    httplib::Client client = ClientFor(server);
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/audio/speech";
    req.body = SpeechBody(LongText(10), "bm_george", "pcm");
    req.set_header("Content-Type", "application/json");
    bool told = false;
    size_t bytes = 0;
    req.content_receiver = [&](const char*, size_t n, uint64_t, uint64_t) {
      if (!told) first_bytes.set_value();
      told = true;
      bytes += n;
      // A slow reader: the call lasts well past the signal.
      std::this_thread::sleep_for(milliseconds(1));
      return true;
    };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    const bool ok = client.send(req, res, error);
    if (!told) first_bytes.set_value();
    return ok ? bytes : 0;  // ok: the whole chunked body arrived
  });
  ASSERT_EQ(first_bytes.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  server.Terminate();
  httplib::Client health = ClientFor(server);
  bool saw_stopping = false;
  tts_test::WaitFor(
      [&] {
        auto r = health.Get("/healthz");
        saw_stopping = r && r->status == 503;
        return saw_stopping || !r;
      },
      milliseconds(5000));
  EXPECT_TRUE(saw_stopping);
  const size_t bytes = call.get();
  EXPECT_GT(bytes, 24000u * 2 * 10) << "the call was cut short";
  EXPECT_EQ(server.Wait(milliseconds(15000)), std::optional<int>(0)) << server.log();
  EXPECT_NE(server.log().find("interface=http http_status=200 format=pcm status=OK"), std::string::npos)
      << server.log();
}

// Descriptors open in process `pid`.
int OpenDescriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n - 2;
}

// The door keeps to its share of descriptors: with 2,000 idle connections
// against a limit of 1,024, the server stays below it, answers, and the
// gRPC door can still open the file of a local-file call.
TEST(HttpE2e, IdleConnectionsLeaveDescriptorsToTheRest) {
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_GE(ours.rlim_max, 4096u) << "the test needs room for its own 2,000 connections";
  // The server is started with the common default limit; this process keeps its own.
  rlimit low = ours;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ServerProcess server(TTS_SERVER_BINARY, {"-workers=1"});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_GT(server.port(), 0) << server.log();
  EXPECT_NE(server.log().find("at most 768 connections"), std::string::npos) << server.log();
  std::vector<std::unique_ptr<tts_http_test::RawConnection>> idle;
  for (int i = 0; i < 2000; ++i) {
    const std::string source = "127.0.1." + std::to_string(2 + i % 20);
    idle.push_back(std::make_unique<tts_http_test::RawConnection>(server.port(), source.c_str()));
  }
  std::this_thread::sleep_for(milliseconds(500));
  const int descriptors = OpenDescriptors(server.pid());
  EXPECT_GT(descriptors, 700) << "the connections did not arrive";
  EXPECT_LT(descriptors, 1024 - 128);
  httplib::Client client = ClientFor(server);
  auto health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  tts_test::SpawnIo io;
  io.out_path = server.dir() + "/client.log";
  const pid_t client_pid = tts_test::Spawn(
      {TTS_CLIENT_BINARY, "-addr=" + server.socket(), "-play=false", "-stream=false", "-text=Hello there."},
      {"PATH=/usr/bin:/bin", "TMPDIR=" + server.dir()}, io);
  ASSERT_GT(client_pid, 0);
  int status = 0;
  waitpid(client_pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tts_test::ReadFile(io.out_path) << server.log();
  EXPECT_LT(OpenDescriptors(server.pid()), 1024 - 128);
}

// SIGTERM while clients trickle headers and bodies: the process is gone
// within the grace period and a second.
TEST(HttpE2e, SigtermDuringASlowAttackEndsWithinTheGracePeriod) {
  ServerProcess server(TTS_SERVER_BINARY, {"-grace_period=2", "-http_max_connections_per_client=0"});
  ASSERT_GT(server.port(), 0) << server.log();
  std::vector<std::unique_ptr<tts_http_test::RawConnection>> slow;
  for (int i = 0; i < 60; ++i) {
    slow.push_back(std::make_unique<tts_http_test::RawConnection>(server.port()));
    slow.back()->Send(i % 2 ? "GET /healthz HTTP/1.1\r\n"
                            : "POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: 100000\r\n\r\n");
  }
  std::atomic<bool> attacking{true};
  std::thread trickle([&] {
    while (attacking) {
      for (auto& c : slow) c->Send("X");
      std::this_thread::sleep_for(milliseconds(200));
    }
  });
  const auto start = Clock::now();
  server.Terminate();
  const std::optional<int> status = server.Wait(milliseconds(6000));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  attacking = false;
  trickle.join();
  EXPECT_EQ(status, std::optional<int>(0)) << server.log();
  EXPECT_LT(took, 3.0) << "seconds to exit after SIGTERM, with a grace period of 2";
}

}  // namespace
