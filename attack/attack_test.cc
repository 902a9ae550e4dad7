// Hostile clients against the built tts_server. Each test starts the
// server, an attacker (a Node.js script beside this file, speaking HTTP/2
// with Node's own modules) and a normal client, and checks that the
// attacker costs the server a bounded amount of memory and does not keep the
// normal client from being served. The attackers report what they did as
// JSON lines, and each test first checks that its attack took place.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "llm/base/testing/child_processes.h"
#include "llm/tts_grpc/tts_client_stub.h"
#include "llm/tts_server/testing/attacker.h"
#include "llm/tts_server/testing/nginx_process.h"
#include "llm/tts_server/testing/process_meters.h"
#include "llm/tts_server/testing/raw_connection.h"
#include "llm/tts_server/testing/server_process.h"

namespace tts {
// Names the code in failure messages.
void PrintTo(StatusCode code, std::ostream* out) { *out << StatusCodeName(code); }
}  // namespace tts

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tts_server::testing_support::Attacker;
using tts_server::testing_support::PeakRss;
using tts_server::testing_support::ServerProcess;
using tts_server::testing_support::ThreadCount;
using tts_server::testing_support::ThreadsNamed;
using namespace std::chrono_literals;

constexpr long kMiB = 1024;  // in KiB, as /proc counts

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long RssKib(pid_t pid) { return tts_server::testing_support::RssKib(std::to_string(pid)); }

// The first report of `attacker` (a line of JSON) whose "event" is `event`
// (any report when empty), waiting up to `timeout` for it; null when none
// came.
json WaitForReport(Attacker& attacker, const std::string& event, std::chrono::milliseconds timeout) {
  const std::string line = attacker.WaitForLine(
      [&](const std::string& text) {
        const json report = json::parse(text, nullptr, /*allow_exceptions=*/false);
        return report.is_object() && (event.empty() || report.value("event", "") == event);
      },
      timeout);
  return line.empty() ? json() : json::parse(line);
}

std::unique_ptr<tts_grpc::TTSServiceClient> NewStub(int port) {
  return tts_grpc::NewTTSServiceClient(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

struct Outcome {
  tts::StatusCode code = tts::StatusCode::kUnknown;
  std::string text;
  double ms = 0;
};

// A normal client's GenerateTTS of one short sentence.
Outcome ShortCall(tts_grpc::TTSServiceClient& stub, std::chrono::milliseconds deadline = 10s,
                  const std::string& text = "The birch canoe slid on the smooth planks.") {
  tts_grpc::GenerateTTSRequest request;
  request.set_input_text(text);
  request.set_voice_model("bm_george");
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  const Clock::time_point start = Clock::now();
  auto reply = stub.GenerateTTS(context, request);
  Outcome outcome;
  outcome.ms = MsSince(start);
  if (reply.ok()) {
    outcome.code = reply->audio_content().empty() ? tts::StatusCode::kUnknown : tts::StatusCode::kOk;
    outcome.text = std::to_string(reply->audio_content().size()) + " bytes of audio";
  } else {
    outcome.code = reply.error().code();
    outcome.text = reply.error().text();
  }
  return outcome;
}

#define SKIP_WITHOUT_NODE()                                                                   \
  if (std::string(TTS_NODE_EXECUTABLE).empty()) {                                             \
    GTEST_SKIP() << "Node.js was not found when configuring; install it and configure again"; \
  }

// One connection that never reads opens 60 GenerateTTS calls of replies
// near the 4 MiB cap of one reply (1,000 characters of bm_george: about
// 3.8 MiB of samples; 1,500 would exceed the cap and be refused). Every
// reply is synthesized and then waits, as the window of 0 lets no DATA out.
TEST(Attack, UnreadRepliesOnOneConnection) {
  SKIP_WITHOUT_NODE();
  ServerProcess server(TTS_SERVER_BINARY, {"-listen=127.0.0.1:0", "-workers=2", "-max_queue=16"});
  ASSERT_GT(server.grpc_port(), 0) << server.log();
  auto stub = NewStub(server.grpc_port());
  const Outcome warm = ShortCall(*stub);  // connects and wakes the workers
  ASSERT_EQ(warm.code, tts::StatusCode::kOk) << warm.text;

  const long before = RssKib(server.pid());
  PeakRss peak(server.pid());
  Attacker attacker(
      TTS_NODE_EXECUTABLE, std::string(TTS_ATTACK_DIR) + "/unread_replies.js",
      {"--port", std::to_string(server.grpc_port()), "--calls", "60", "--chars", "1000", "--hold_ms", "20000"},
      server.dir());
  ASSERT_TRUE(attacker.started());
  const json ready = WaitForReport(attacker, "ready", 20s);
  ASSERT_TRUE(ready.is_object()) << attacker.Output();
  ASSERT_TRUE(ready.value("connected", false)) << ready.dump();
  ASSERT_EQ(ready.value("calls", 0), 60) << ready.dump();
  ASSERT_GE(ready.value("open", 0), 1) << "the server holds none of the attack's calls: " << ready.dump();

  const Outcome normal = ShortCall(*stub);
  // Held to the end: the replies of every place it got are synthesized by
  // then (18 places, about 1 s of synthesis each on 2 workers).
  const json done = WaitForReport(attacker, "done", 30s);
  ASSERT_TRUE(done.is_object()) << attacker.Output();
  EXPECT_GE(done.value("open", 0), 1) << "the attack's calls were gone before its end: " << done.dump();
  EXPECT_TRUE(done["errors"].empty()) << done.dump();
  const long peak_kib = peak.kib();
  std::printf("unread replies: RSS %ld MiB before, %ld MiB at peak; normal call %s in %.1f ms (%s); attack: %s\n",
              before / kMiB, peak_kib / kMiB, tts::StatusCodeName(normal.code).c_str(), normal.ms, normal.text.c_str(),
              done.dump().c_str());

  EXPECT_EQ(normal.code, tts::StatusCode::kOk) << normal.text;
  EXPECT_LT(normal.ms, 1000);
  // 18 places (2 workers, 16 waiting) hold at most one reply each, at most
  // 4 MiB, which may exist twice while it is being sent (the reply and its
  // serialized copy): 18 * 4 * 2 = 144 MiB.
  EXPECT_LE(peak_kib - before, 150 * kMiB) << "RSS before " << before << " KiB, peak " << peak_kib << " KiB";
}

// `connections` reset_flood.js attackers at once against `port`, each
// opening and resetting `streams` streams; their reports once all are done
// (an empty list, with a test failure, when one did not start or finish).
std::vector<json> ResetFloods(int port, int connections, int streams, const std::string& dir) {
  std::vector<std::unique_ptr<Attacker>> attackers;
  for (int i = 0; i < connections; ++i) {
    attackers.push_back(std::make_unique<Attacker>(TTS_NODE_EXECUTABLE, std::string(TTS_ATTACK_DIR) + "/reset_flood.js",
                                                   std::vector<std::string>{"--port", std::to_string(port), "--streams",
                                                                            std::to_string(streams), "--chars", "1000"},
                                                   dir, std::to_string(i)));
    if (!attackers.back()->started()) {
      ADD_FAILURE() << "attacker " << i << " did not start";
      return {};
    }
  }
  std::vector<json> reports;
  for (auto& attacker : attackers) {
    if (!attacker->Wait(90s)) {
      ADD_FAILURE() << "an attacker ran past 90 s: " << attacker->Output();
      return {};
    }
    reports.push_back(WaitForReport(*attacker, "", 0ms));
    if (!reports.back().is_object()) {
      ADD_FAILURE() << "an attacker reported nothing: " << attacker->Output();
      return {};
    }
  }
  return reports;
}

// Right after an attack: a call whose synthesis takes a few milliseconds,
// three times, so that one slow moment of a loaded machine does not decide.
struct CallsAfter {
  std::vector<Outcome> calls;
  double best_ms = 1e9;  // of those answered OK
  std::string Describe() const {
    std::string text;
    for (const Outcome& call : calls) {
      char ms[32];
      std::snprintf(ms, sizeof ms, " %.1f ms", call.ms);
      text += (text.empty() ? "" : ", ") + tts::StatusCodeName(call.code) + ms;
    }
    return text;
  }
};
CallsAfter ThreeShortCalls(tts_grpc::TTSServiceClient& stub) {
  CallsAfter after;
  for (int i = 0; i < 3; ++i) {
    after.calls.push_back(ShortCall(stub, 10s, "Hi."));
    if (after.calls.back().code == tts::StatusCode::kOk) after.best_ms = std::min(after.best_ms, after.calls.back().ms);
  }
  return after;
}

// One connection opens 5,000 GenerateTTSStream calls and cancels each at
// once (HEADERS, DATA, RST_STREAM back to back).
// Streams opened and reset at once, 5,000 on each of four connections at
// the same time: a reset call costs no thread and leaves no call line (a
// summary, at most one a second, says how many there were); a normal call
// right after is answered at once, and the memory goes back.
TEST(Attack, ResetFlood) {
  SKIP_WITHOUT_NODE();
  ServerProcess server(TTS_SERVER_BINARY, {"-listen=127.0.0.1:0", "-workers=2", "-max_queue=16"});
  ASSERT_GT(server.grpc_port(), 0) << server.log();
  auto stub = NewStub(server.grpc_port());
  const Outcome warm = ShortCall(*stub);
  ASSERT_EQ(warm.code, tts::StatusCode::kOk) << warm.text;

  constexpr int kConnections = 4;
  constexpr int kStreams = 5000;
  const long before = RssKib(server.pid());
  PeakRss peak(server.pid());
  const std::vector<json> reports = ResetFloods(server.grpc_port(), kConnections, kStreams, server.dir());
  ASSERT_EQ(reports.size(), static_cast<size_t>(kConnections));
  for (const json& done : reports) {
    ASSERT_TRUE(done["errors"].empty()) << done.dump();
    ASSERT_EQ(done.value("resets", 0), kStreams) << done.dump();
    // The server read every frame (it answered the PING sent after them), or
    // closed the connection on the flood.
    ASSERT_TRUE(done.value("ping_acked", false) || !done["goaways"].empty()) << done.dump();
  }
  const CallsAfter after = ThreeShortCalls(*stub);
  const long peak_kib = peak.kib();
  // What the flood leaves: freed memory goes back within a few seconds.
  long left_kib = RssKib(server.pid());
  for (int i = 0; i < 50 && left_kib - before > 50 * kMiB; ++i) {
    std::this_thread::sleep_for(100ms);
    left_kib = RssKib(server.pid());
  }
  std::printf(
      "reset flood (%d x %d): RSS %ld MiB before, %ld MiB at peak, %ld MiB after; calls after it: %s; "
      "first attacker: %s\n",
      kConnections, kStreams, before / kMiB, peak_kib / kMiB, left_kib / kMiB, after.Describe().c_str(),
      reports[0].dump().c_str());

  for (const Outcome& call : after.calls) EXPECT_EQ(call.code, tts::StatusCode::kOk) << call.text;
  EXPECT_LT(after.best_ms, 1000);
  // While it lasts, gRPC keeps every stream it has read and not yet
  // dropped; afterwards nothing stays.
  EXPECT_LE(left_kib - before, 50 * kMiB) << "RSS before " << before << " KiB, after " << left_kib << " KiB";

  // One line per served call; the resets summed up, the last sum written
  // before the next call's line.
  const std::regex summary(
      R"((\d+) calls? reset by (its|their) clients before (its|their) request arrived \(\d+\.\d s\))");
  long long summed = 0;
  int summaries = 0, call_lines = 0;
  for (const std::string& line : tts_test::LogLines(server.log())) {
    std::smatch m;
    if (std::regex_search(line, m, summary)) {
      summed += std::stoll(m[1]);
      ++summaries;
    }
    if (line.rfind("GenerateTTSStream ", 0) == 0) ++call_lines;
  }
  // Streams the server took before it refused more are answered, not reset
  // unserved; so is one whose request arrived just before its reset (a call,
  // with its line); every other is in the sums.
  long long answered = 0;
  for (const json& done : reports) answered += done.value("headers_received", 0);
  EXPECT_GE(summed + call_lines, kConnections * kStreams - answered) << server.log();
  EXPECT_LE(summed, kConnections * kStreams);
  EXPECT_LE(call_lines, 4 + static_cast<int>(answered)) << "reset calls were logged one by one";
  EXPECT_GE(summaries, 1);
}

// The same flood, through the nginx that runs beside the server in a pod
// (deploy/nginx/sidecar.conf as shipped, but for its ports and paths):
// nginx takes the streams and their resets, so the server's memory stays
// where it was and a normal call through nginx is answered at once.
TEST(Attack, ResetFloodThroughTheProxy) {
  SKIP_WITHOUT_NODE();
  if (access(TTS_NGINX_EXECUTABLE, X_OK) != 0) GTEST_SKIP() << "nginx (" TTS_NGINX_EXECUTABLE ") is not installed";
  ServerProcess server(TTS_SERVER_BINARY, {"-listen=127.0.0.1:0", "-workers=2", "-max_queue=16"});
  ASSERT_GT(server.grpc_port(), 0) << server.log();
  const std::string shipped = tts_test::ReadFile(TTS_DEPLOY_DIR "/nginx/sidecar.conf");
  ASSERT_FALSE(shipped.empty());
  tts_http_test::NginxProcess nginx(TTS_NGINX_EXECUTABLE, server.dir(), [&](int grpc_port, int http_port) {
    return tts_http_test::NginxProcess::Localized(shipped, TTS_DEPLOY_DIR "/nginx", server.dir(), server.grpc_port(),
                                                  server.port(), grpc_port, http_port);
  });
  ASSERT_TRUE(nginx.started()) << nginx.output();
  auto stub = NewStub(nginx.grpc_port());
  const Outcome warm = ShortCall(*stub);
  ASSERT_EQ(warm.code, tts::StatusCode::kOk) << warm.text << "\n" << nginx.output();

  constexpr int kConnections = 4;
  constexpr int kStreams = 5000;
  const long before = RssKib(server.pid());
  PeakRss peak(server.pid());
  const std::vector<json> reports = ResetFloods(nginx.grpc_port(), kConnections, kStreams, server.dir());
  ASSERT_EQ(reports.size(), static_cast<size_t>(kConnections));
  // The flood took place: nginx read the streams (or closed connections on
  // them, its defence), none was refused at connect.
  long long sent = 0;
  for (const json& done : reports) sent += done.value("resets", 0);
  EXPECT_GE(sent, kConnections * kStreams);

  const CallsAfter after = ThreeShortCalls(*stub);
  const long peak_kib = peak.kib();
  std::printf(
      "reset flood through nginx (%d x %d): server RSS %ld MiB before, %ld MiB at peak; calls after it: %s; "
      "first attacker: %s\n",
      kConnections, kStreams, before / kMiB, peak_kib / kMiB, after.Describe().c_str(), reports[0].dump().c_str());
  for (const Outcome& call : after.calls) EXPECT_EQ(call.code, tts::StatusCode::kOk) << call.text;
  EXPECT_LT(after.best_ms, 1000);
  // Without nginx the same flood takes the server up by hundreds of MiB.
  EXPECT_LE(peak_kib - before, 30 * kMiB) << "RSS before " << before << " KiB, peak " << peak_kib << " KiB";
}

// Idle live sessions from one address, as many as it likes: 6 connections
// of 24 sessions each that send their start, then only a flush every
// second. Past the address's 64 sessions they are refused at once; those
// open hold no place, so a normal call is served beside them, and a
// heartbeat keeps none of them forever (the idle timeout; not waited for
// here).
TEST(Attack, IdleLiveSessions) {
  SKIP_WITHOUT_NODE();
  ServerProcess server(TTS_SERVER_BINARY, {"-listen=127.0.0.1:0", "-workers=2", "-max_queue=16"});
  ASSERT_GT(server.grpc_port(), 0) << server.log();
  auto stub = NewStub(server.grpc_port());
  const Outcome warm = ShortCall(*stub);
  ASSERT_EQ(warm.code, tts::StatusCode::kOk) << warm.text;
  // gRPC's executor starts threads for a burst of work (the refusals
  // here), up to twice the processors it sees, whatever the calls: it is
  // counted apart.
  const std::string pid = std::to_string(server.pid());
  auto threads_but_executor = [&] { return ThreadCount(pid) - ThreadsNamed(pid, "default-executo"); };
  const long threads_before = threads_but_executor();
  Attacker attacker(TTS_NODE_EXECUTABLE, std::string(TTS_ATTACK_DIR) + "/idle_sessions.js",
                    {"--port", std::to_string(server.grpc_port()), "--connections", "6", "--streams", "24",
                     "--heartbeat_ms", "1000", "--hold_ms", "6000"},
                    server.dir());
  ASSERT_TRUE(attacker.started());
  const json ready = WaitForReport(attacker, "ready", 20s);
  ASSERT_TRUE(ready.is_object()) << attacker.Output();
  EXPECT_TRUE(ready["errors"].empty()) << ready.dump();
  ASSERT_EQ(ready.value("sessions", 0), 144) << ready.dump();
  EXPECT_EQ(ready.value("open", 0), 64) << ready.dump();
  EXPECT_EQ(ready["answered"].value("8", 0), 80) << "RESOURCE_EXHAUSTED past the address's share: " << ready.dump();
  // An idle session is no thread: gRPC's own may grow a little with the
  // connections, not with the sessions.
  const long threads_open = threads_but_executor();
  EXPECT_LT(threads_open, threads_before + 8) << "threads before: " << threads_before;
  EXPECT_LE(ThreadsNamed(pid, "default-executo"), 2 * sysconf(_SC_NPROCESSORS_CONF));

  const Outcome normal = ShortCall(*stub);
  const json done = WaitForReport(attacker, "done", 20s);
  ASSERT_TRUE(done.is_object()) << attacker.Output();
  std::printf("idle live sessions: %s; normal call beside them %s in %.1f ms\n", done.dump().c_str(),
              tts::StatusCodeName(normal.code).c_str(), normal.ms);
  EXPECT_EQ(normal.code, tts::StatusCode::kOk) << normal.text;
  EXPECT_LT(normal.ms, 1000);
  // The flushes kept them open meanwhile: they are sessions, not refusals.
  EXPECT_EQ(done.value("open", 0), 64) << done.dump();
  EXPECT_GT(done.value("flushes", 0), 64) << done.dump();
}

struct StallShape {
  const char* name;
  int connections;
  int streams_per_connection;
};

void PrintTo(const StallShape& shape, std::ostream* out) { *out << shape.name; }

class StalledReaders : public testing::TestWithParam<StallShape> {};

// 18 GenerateTTSStream calls of 10,000 characters whose clients never read:
// as many as the server has places. Both doors must serve a normal client
// within 15 s of the stall, long before -stall_timeout cancels the calls.
TEST_P(StalledReaders, BothDoorsServeANormalClient) {
  SKIP_WITHOUT_NODE();
  const StallShape shape = GetParam();
  ServerProcess server(TTS_SERVER_BINARY, {"-listen=127.0.0.1:0", "-workers=2", "-max_queue=16", "-stall_timeout=60"});
  ASSERT_GT(server.grpc_port(), 0) << server.log();
  auto stub = NewStub(server.grpc_port());
  const Outcome warm = ShortCall(*stub);
  ASSERT_EQ(warm.code, tts::StatusCode::kOk) << warm.text;

  const long before = RssKib(server.pid());
  PeakRss peak(server.pid());
  Attacker attacker(
      TTS_NODE_EXECUTABLE, std::string(TTS_ATTACK_DIR) + "/stalled_readers.js",
      {"--port", std::to_string(server.grpc_port()), "--connections", std::to_string(shape.connections), "--streams",
       std::to_string(shape.streams_per_connection), "--chars", "10000", "--hold_ms", "60000"},
      server.dir());
  ASSERT_TRUE(attacker.started());
  const json ready = WaitForReport(attacker, "ready", 20s);
  ASSERT_TRUE(ready.is_object()) << attacker.Output();
  ASSERT_EQ(ready.value("connected", 0), shape.connections) << ready.dump();
  ASSERT_EQ(ready.value("calls", 0), 18) << ready.dump();
  ASSERT_GE(ready.value("stalled", 0), 1) << "no call of the attack is waiting to send: " << ready.dump();
  const Clock::time_point stalled = Clock::now();
  const auto within = 15s;

  // Each door's client tries again after a refusal, as a normal client
  // does, until it is served or the 15 s have passed.
  Outcome grpc_outcome;
  double grpc_served_ms = -1;
  int grpc_tries = 0;
  std::thread grpc_client([&] {
    while (Clock::now() - stalled < within) {
      ++grpc_tries;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(within - (Clock::now() - stalled));
      grpc_outcome = ShortCall(*stub, std::max(left, std::chrono::milliseconds(100)));
      if (grpc_outcome.code == tts::StatusCode::kOk) {
        grpc_served_ms = MsSince(stalled);
        return;
      }
      std::this_thread::sleep_for(250ms);
    }
  });
  int http_status = 0;
  std::string http_error;
  double http_served_ms = -1;
  int http_tries = 0;
  httplib::Client http("127.0.0.1", server.port());
  http.set_read_timeout(5, 0);
  const json speech = {
      {"input", "The birch canoe slid on the smooth planks."}, {"voice", "bm_george"}, {"response_format", "wav"}};
  while (Clock::now() - stalled < within) {
    ++http_tries;
    auto result = http.Post("/v1/audio/speech", speech.dump(), "application/json");
    http_status = result ? result->status : 0;
    http_error = !result              ? httplib::to_string(result.error())
                 : http_status == 200 ? std::to_string(result->body.size()) + " bytes of audio"
                                      : result->body.substr(0, 300);
    if (http_status == 200 && !result->body.empty()) {
      http_served_ms = MsSince(stalled);
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  grpc_client.join();
  const long peak_kib = peak.kib();
  std::printf(
      "stalled readers (%s): RSS %ld MiB before, %ld MiB at peak; gRPC %s after %d tries, served at %.0f ms "
      "(%s); HTTP %d after %d tries, served at %.0f ms (%s); attack: %s\n",
      shape.name, before / kMiB, peak_kib / kMiB, tts::StatusCodeName(grpc_outcome.code).c_str(), grpc_tries,
      grpc_served_ms, grpc_outcome.text.c_str(), http_status, http_tries, http_served_ms, http_error.c_str(),
      ready.dump().c_str());

  EXPECT_GE(grpc_served_ms, 0) << "gRPC: " << grpc_outcome.text;
  EXPECT_GE(http_served_ms, 0) << "HTTP " << http_status << ": " << http_error;
}

INSTANTIATE_TEST_SUITE_P(Attack, StalledReaders,
                         testing::Values(StallShape{"EighteenConnections", 18, 1}, StallShape{"OneConnection", 1, 18}),
                         [](const testing::TestParamInfo<StallShape>& info) { return info.param.name; });

}  // namespace
