// nginx (deploy/nginx/grpc_proxy.conf and http_proxy.conf) in front of three
// tts_server replicas on 127.0.0.2, 127.0.0.3 and 127.0.0.4, called by the
// built tts_client and over HTTP: calls spread over the replicas; a replica stopped by SIGTERM finishes its
// calls in flight; a replica killed by SIGKILL fails only the calls it had
// in flight. Every process started here is killed at the end, also when a
// test fails. Skips when nginx is not installed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "llm/base/connect_probe.h"
#include "llm/tts_client/client_test_support.h"
#include "llm/tts_server/testing/nginx_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tts_test::ReadFile;
using tts_test::WaitFor;

// Log lines without their time stamps.
std::vector<std::string> Lines(const std::string& text) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, stamp, ""));
  return lines;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// English prose of about `length` bytes.
std::string Prose(size_t length) {
  std::string text;
  while (text.size() < length) {
    text += "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background. ";
  }
  return text;
}

// One tts_client run.
struct Call {
  pid_t pid = -1;
  std::string err_path;
  int exit_status = -1;
  std::string last_line;  // its last log line without the time stamp
};

class ProxyInFront : public testing::Test {
 protected:
  static constexpr int kReplicas = 3;

  void SetUp() override {
    if (access(TTS_NGINX_EXECUTABLE, X_OK) != 0) {
      GTEST_SKIP() << "nginx (" TTS_NGINX_EXECUTABLE
                      ") is not installed: apt-get install -y nginx "
                      "(scripts/install-deps.sh), then configure again";
    }
    char pattern[] = "/tmp/tts_proxy.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (int i = 0; i < kReplicas; ++i) StartReplica(i);
    StartNginx();
  }

  void TearDown() override {
    for (pid_t& pid : replica_pids_) Kill(pid, false);
    nginx_.reset();
    for (Call& call : calls_) {
      if (call.pid > 0) Kill(call.pid, false);
    }
    if (!dir_.empty()) {
      if (HasFailure()) {
        for (const std::string& log : {std::string("/nginx-error.log"), std::string("/replica0.log"),
                                       std::string("/replica1.log"), std::string("/replica2.log")}) {
          std::fprintf(stderr, "---- %s\n%s", log.c_str(), ReadFile(dir_ + log).c_str());
        }
      }
      std::system(("rm -rf '" + dir_ + "'").c_str());
    }
  }

  // SIGKILL to `pid` (its process group when `group`), then reaps it.
  static void Kill(pid_t& pid, bool group) {
    if (pid <= 0) return;
    kill(group ? -pid : pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  static std::string Ip(int replica) { return "127.0.0." + std::to_string(replica + 2); }
  std::string ReplicaLog(int replica) const { return ReadFile(dir_ + "/replica" + std::to_string(replica) + ".log"); }

  void StartReplica(int i) {
    const std::string log = dir_ + "/replica" + std::to_string(i) + ".log";
    tts_test::SpawnIo io;
    io.out_path = log;
    const pid_t pid = tts_test::Spawn({TTS_SERVER_BINARY, "-listen=" + Ip(i) + ":0", "-http_listen=" + Ip(i) + ":0",
                                       "-grace_period=30", "-output_dir=" + dir_},
                                      {"PATH=/usr/bin:/bin", "TMPDIR=" + dir_}, io);
    ASSERT_GT(pid, 0);
    replica_pids_.push_back(pid);
    static const std::regex kGrpcPort(R"(tts_server listening on \S+ \(port (\d+)\))");
    static const std::regex kHttpPort(R"(HTTP door listening on \S+ \(port (\d+)\))");
    std::smatch grpc_port, http_port;
    std::string text;
    ASSERT_TRUE(WaitFor(
        [&] {
          text = ReadFile(log);
          return std::regex_search(text, grpc_port, kGrpcPort) && std::regex_search(text, http_port, kHttpPort);
        },
        milliseconds(10000)))
        << text;
    replica_ports_.push_back(std::stoi(grpc_port[1]));
    replica_http_ports_.push_back(std::stoi(http_port[1]));
  }

  // Writes nginx's configuration with the replicas in `upstream` (indexes).
  void WriteNginxConfig(const std::vector<int>& upstream) {
    std::ofstream(dir_ + "/nginx.conf") << NginxConfig(upstream);
  }
  std::string NginxConfig(const std::vector<int>& upstream) const {
    std::string servers, http_servers;
    for (int i : upstream) {
      servers += "    server " + Ip(i) + ":" + std::to_string(replica_ports_[i]) + ";\n";
      http_servers += "    server " + Ip(i) + ":" + std::to_string(replica_http_ports_[i]) + ";\n";
    }
    std::ostringstream config;
    config << "daemon off;\nmaster_process on;\nworker_processes 1;\n"
           << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/nginx-error.log notice;\n"
           << "events { worker_connections 512; }\n"
           << "http {\n  access_log off;\n"
           << "  map $http_upgrade $tts_connection { default upgrade; '' ''; }\n"
           << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_ << "/proxy;\n"
           << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
           << "  scgi_temp_path " << dir_ << "/scgi;\n"
           << "  upstream tts_replicas {\n"
           << servers << "  }\n"
           << "  server {\n    listen 127.0.0.1:" << nginx_port_ << " http2;\n"
           << "    location / { include " TTS_DEPLOY_DIR "/nginx/grpc_proxy.conf; }\n  }\n"
           << "  upstream tts_http_replicas {\n"
           << http_servers << "  }\n"
           << "  server {\n    listen 127.0.0.1:" << nginx_http_port_ << ";\n"
           << "    location / { include " TTS_DEPLOY_DIR "/nginx/http_proxy.conf; }\n  }\n}\n";
    return config.str();
  }

  void StartNginx() {
    nginx_ = std::make_unique<tts_http_test::NginxProcess>(TTS_NGINX_EXECUTABLE, dir_, [&](int port, int http_port) {
      nginx_port_ = port;
      nginx_http_port_ = http_port;
      return NginxConfig({0, 1, 2});
    });
    ASSERT_TRUE(nginx_->started()) << "nginx did not start: " << nginx_->output();
  }

  // Starts one tts_client call through nginx.
  Call StartCall(const std::string& text) {
    Call call;
    call.err_path = dir_ + "/client" + std::to_string(calls_.size()) + ".log";
    tts_test::SpawnIo io;
    io.out_path = call.err_path;
    call.pid = tts_test::Spawn(
        {TTS_CLIENT_BINARY, "-addr=127.0.0.1:" + std::to_string(nginx_port_), "-play=false", "-text=" + text},
        {"PATH=/usr/bin:/bin", "TMPDIR=" + dir_}, io);
    EXPECT_GT(call.pid, 0);
    return call;
  }

  void FinishCall(Call& call) {
    if (call.pid <= 0) return;
    std::optional<int> status;
    int raw = 0;
    if (WaitFor([&] { return waitpid(call.pid, &raw, WNOHANG) == call.pid; }, milliseconds(30000))) {
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      call.pid = -1;
    } else {
      Kill(call.pid, false);
      ADD_FAILURE() << "a client ran longer than 30 s";
    }
    call.exit_status = status.value_or(-1);
    const std::vector<std::string> lines = Lines(ReadFile(call.err_path));
    call.last_line = lines.empty() ? "" : lines.back();
    std::remove((dir_ + "/tts_output_").c_str());
  }

  // Makes `count` calls of text `text_of(k)`, `parallel` at a time;
  // `before_call(k, started)`
  // runs before call k starts, while the last `parallel` calls may still
  // run. Returns every call, finished.
  std::vector<Call> RunCalls(int count, int parallel, const std::function<std::string(int)>& text_of,
                             const std::function<void(int, std::vector<Call>&)>& before_call = {}) {
    calls_.clear();
    calls_.reserve(count);
    size_t next_to_finish = 0;
    for (int k = 0; k < count; ++k) {
      // Before the wait: `parallel` calls are in flight then.
      if (before_call) before_call(k, calls_);
      while (static_cast<int>(calls_.size() - next_to_finish) >= parallel) FinishCall(calls_[next_to_finish++]);
      calls_.push_back(StartCall(text_of(k)));
    }
    while (next_to_finish < calls_.size()) FinishCall(calls_[next_to_finish++]);
    std::system(("rm -f '" + dir_ + "'/tts_output_*.wav").c_str());
    return calls_;
  }

  // The calls of `method` a replica has logged, one line each.
  std::vector<std::string> CallLines(int replica, std::string_view method = "GenerateTTSStream") const {
    std::vector<std::string> calls;
    for (const std::string& line : Lines(ReplicaLog(replica))) {
      if (StartsWith(line, std::string(method) + " ")) calls.push_back(line);
    }
    return calls;
  }

  // Waits until every call in `calls` that is still running has received
  // audio.
  static bool AllStreaming(const std::vector<Call>& calls) {
    return WaitFor(
        [&] {
          for (const Call& call : calls) {
            if (call.pid > 0 && ReadFile(call.err_path).find("Received chunk") == std::string::npos) return false;
          }
          return true;
        },
        milliseconds(15000));
  }

  std::string dir_;
  std::vector<pid_t> replica_pids_;
  std::vector<int> replica_ports_;
  std::vector<int> replica_http_ports_;
  std::unique_ptr<tts_http_test::NginxProcess> nginx_;
  int nginx_port_ = 0;
  int nginx_http_port_ = 0;
  std::vector<Call> calls_;
};

const char kStreamFinished[] = "Stream finished. Total size: ";

// The tests below signal a replica before call 6, while calls 3, 4 and 5
// run, one on each replica (nginx's round robin): those are long, so that
// they are still running then.
std::string LongWhileSignalled(int k) { return Prose(k >= 3 && k <= 5 ? 800 : 200); }

TEST_F(ProxyInFront, CallsSpreadOverTheReplicas) {
  const std::vector<Call> calls = RunCalls(60, 3, [](int) { return "Spread the calls over the replicas."; });
  for (const Call& call : calls) {
    EXPECT_EQ(call.exit_status, 0) << call.last_line;
    EXPECT_TRUE(StartsWith(call.last_line, kStreamFinished)) << call.last_line;
  }
  int total = 0;
  for (int i = 0; i < kReplicas; ++i) {
    const std::vector<std::string> lines = CallLines(i);
    EXPECT_GE(lines.size(), 12u) << "replica " << Ip(i) << " served too few of the 60 calls";
    for (const std::string& line : lines) EXPECT_NE(line.find(" status=OK"), std::string::npos) << line;
    total += static_cast<int>(lines.size());
    std::printf("replica %s served %zu calls\n", Ip(i).c_str(), lines.size());
  }
  EXPECT_EQ(total, 60);
}

// The HTTP door through nginx: each request reaches a replica's door, the
// audio streams back whole, and round robin spreads the requests.
TEST_F(ProxyInFront, HttpDoorSpreadsOverTheReplicas) {
  httplib::Client client("127.0.0.1", nginx_http_port_);
  client.set_read_timeout(std::chrono::seconds(30));
  const std::string body =
      R"({"model": "any", "input": "Spread the requests over the replicas.", "voice": "bm_george", )"
      R"("response_format": "wav"})";
  for (int k = 0; k < 6; ++k) {
    const httplib::Result result = client.Post("/v1/audio/speech", body, "application/json");
    ASSERT_TRUE(result) << "request " << k << ": " << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200) << result->body;
    // 16-bit mono at 24 kHz: a header, then about two seconds of speech.
    EXPECT_EQ(result->body.substr(0, 4), "RIFF");
    EXPECT_GT(result->body.size(), 44u + 24000 * 2);
    EXPECT_EQ(result->get_header_value("Transfer-Encoding"), "chunked");
  }
  for (int i = 0; i < kReplicas; ++i) {
    const std::vector<std::string> lines = CallLines(i, "/v1/audio/speech");
    EXPECT_EQ(lines.size(), 2u) << "replica " << Ip(i);
    for (const std::string& line : lines) EXPECT_NE(line.find(" status=OK"), std::string::npos) << line;
  }
}

// A live session over the HTTP door's WebSocket through nginx: the upgrade
// is passed on as one, and the session speaks, word events and audio, to
// its end.
TEST_F(ProxyInFront, LiveWebSocketSessionPassesThrough) {
  namespace beast = boost::beast;
  namespace asio = boost::asio;
  asio::io_context ioc;
  beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
  boost::system::error_code ec;
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(nginx_http_port_)}, ec);
  ASSERT_FALSE(ec) << ec.message();
  ws.handshake("127.0.0.1", "/v1/audio/speech/live", ec);
  ASSERT_FALSE(ec) << "the upgrade did not pass: " << ec.message();
  ws.text(true);
  for (const std::string& message :
       {std::string(R"({"type":"start","voice":"bm_george","response_format":"pcm"})"),
        std::string(R"({"type":"text","text":"Spoken through the proxy. "})"), std::string(R"({"type":"end"})")}) {
    ws.write(asio::buffer(message), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  size_t audio_bytes = 0;
  std::string last;
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) break;
    if (ws.got_binary()) {
      audio_bytes += buffer.size();
    } else {
      last = beast::buffers_to_string(buffer.data());
    }
  }
  EXPECT_EQ(ec, beast::websocket::error::closed) << ec.message();
  EXPECT_NE(last.find(R"("type":"end")"), std::string::npos) << last;
  EXPECT_GT(audio_bytes, 24000u) << last;  // 16-bit at 24 kHz: over half a second
}

// SIGTERM to a replica with an HTTP request in flight: that request
// finishes; the requests nginx sends the replica while it drains are
// answered 503 ("the service is stopping"), which nginx passes to another
// replica, so every request through nginx succeeds.
TEST_F(ProxyInFront, HttpRequestsSkipAStoppingReplica) {
  // Read slowly, so that the call stays in flight on replica 0 while the
  // others go through nginx.
  std::atomic<bool> others_done{false};
  std::atomic<size_t> slow_bytes{0};
  std::thread slow_reader([&] {
    httplib::Client direct(Ip(0), replica_http_ports_[0]);
    direct.set_read_timeout(std::chrono::seconds(30));
    const std::string body = R"({"input": ")" + Prose(400) + R"(", "voice": "bm_george", "response_format": "pcm"})";
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/audio/speech";
    req.body = body;
    req.set_header("Content-Type", "application/json");
    req.content_receiver = [&](const char*, size_t size, uint64_t, uint64_t) {
      slow_bytes += size;
      if (!others_done) std::this_thread::sleep_for(milliseconds(20));
      return true;
    };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    EXPECT_TRUE(direct.send(req, res, error)) << httplib::to_string(error);
    EXPECT_EQ(res.status, 200);
  });
  // Also when an assertion below ends the test early.
  struct ReadOnAndJoin {
    std::atomic<bool>& others_done;
    std::thread& reader;
    ~ReadOnAndJoin() {
      others_done = true;
      if (reader.joinable()) reader.join();
    }
  } read_on_and_join{others_done, slow_reader};
  ASSERT_TRUE(WaitFor([&] { return slow_bytes > 0; }, milliseconds(10000))) << "the call on replica 0 sent nothing";
  ASSERT_EQ(kill(replica_pids_[0], SIGTERM), 0);
  ASSERT_TRUE(WaitFor([&] { return ReplicaLog(0).find("received SIGTERM") != std::string::npos; }, milliseconds(5000)));
  httplib::Client client("127.0.0.1", nginx_http_port_);
  client.set_read_timeout(std::chrono::seconds(30));
  const std::string body = R"({"input": "Go to another replica.", "voice": "bm_george", "response_format": "wav"})";
  for (int k = 0; k < 6; ++k) {
    const httplib::Result result = client.Post("/v1/audio/speech", body, "application/json");
    ASSERT_TRUE(result) << "request " << k << ": " << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200) << "request " << k << ": " << result->body;
  }
  others_done = true;
  slow_reader.join();
  int refused = 0;
  for (const std::string& line : CallLines(0, "/v1/audio/speech")) {
    if (line.find("http_status=503") != std::string::npos) ++refused;
  }
  // Round robin sent the stopping replica its share, and each was passed on.
  // A call's line is written once its answer is out, a moment after the
  // client has it.
  EXPECT_GE(refused, 1) << ReplicaLog(0);
  auto served_elsewhere = [&] {
    return CallLines(1, "/v1/audio/speech").size() + CallLines(2, "/v1/audio/speech").size();
  };
  WaitFor([&] { return served_elsewhere() >= 6u; }, milliseconds(5000));
  EXPECT_EQ(served_elsewhere(), 6u);
  EXPECT_GT(slow_bytes, 24000u * 2 * 10) << "the call in flight did not finish";
}

// SIGTERM with nginx unaware of it: the stopping replica closes its port at
// once, so nginx passes each later call to another replica (a refused
// connection is retried), while the calls in flight on it finish. No call
// fails.
TEST_F(ProxyInFront, StoppedReplicaFinishesItsCallsInFlight) {
  const std::vector<Call> calls = RunCalls(20, 3, LongWhileSignalled, [&](int k, std::vector<Call>& started) {
    if (k != 6) return;
    // Three calls in flight, one per replica (round robin).
    ASSERT_TRUE(AllStreaming(started));
    ASSERT_EQ(kill(replica_pids_[0], SIGTERM), 0);
  });
  for (const Call& call : calls) {
    EXPECT_EQ(call.exit_status, 0) << call.last_line;
    EXPECT_TRUE(StartsWith(call.last_line, kStreamFinished)) << call.last_line;
  }
  // The stopped replica: calls before the signal, the one in flight then
  // (finished OK after the signal), no refusal, and then it ended.
  int raw = 0;
  ASSERT_TRUE(
      WaitFor([&] { return waitpid(replica_pids_[0], &raw, WNOHANG) == replica_pids_[0]; }, milliseconds(40000)));
  replica_pids_[0] = -1;
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
  const std::vector<std::string> log = Lines(ReplicaLog(0));
  size_t signal_at = log.size();
  int ok_after_signal = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (StartsWith(log[i], "received SIGTERM")) signal_at = i;
    if (i > signal_at && log[i].find(" status=OK") != std::string::npos) ++ok_after_signal;
    EXPECT_EQ(log[i].find(" status=Unavailable"), std::string::npos) << log[i];
  }
  ASSERT_LT(signal_at, log.size()) << ReplicaLog(0);
  EXPECT_GE(ok_after_signal, 1) << "no call was in flight on the stopped replica";
  EXPECT_EQ(log.back(), "tts_server stopped");
  // The others took the rest.
  EXPECT_EQ(static_cast<int>(CallLines(0).size() + CallLines(1).size() + CallLines(2).size()), 20);
  std::printf("stopped replica: %d call(s) finished after SIGTERM; 20 of 20 calls succeeded\n", ok_after_signal);
}

// The way to stop a replica behind nginx without failing any call: take it
// out of the upstream (reload), then SIGTERM it; the call it has in flight
// finishes on the old worker.
TEST_F(ProxyInFront, ReplicaTakenOutOfTheUpstreamStopsWithoutFailingAnyCall) {
  const std::vector<Call> calls = RunCalls(20, 3, LongWhileSignalled, [&](int k, std::vector<Call>& started) {
    if (k != 6) return;
    ASSERT_TRUE(AllStreaming(started));
    WriteNginxConfig({1, 2});
    ASSERT_EQ(kill(nginx_->pid(), SIGHUP), 0);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir_ + "/nginx-error.log").find("reconfiguring") != std::string::npos; },
                        milliseconds(5000)));
    // The new worker has started when the old one is told to quit.
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFile(dir_ + "/nginx-error.log").find("gracefully shutting down") != std::string::npos; },
        milliseconds(5000)))
        << ReadFile(dir_ + "/nginx-error.log");
    ASSERT_EQ(kill(replica_pids_[0], SIGTERM), 0);
  });
  for (const Call& call : calls) {
    EXPECT_EQ(call.exit_status, 0) << call.last_line;
    EXPECT_TRUE(StartsWith(call.last_line, kStreamFinished)) << call.last_line;
  }
  const std::vector<std::string> log = Lines(ReplicaLog(0));
  bool signalled = false;
  int ok_after_signal = 0;
  for (const std::string& line : log) {
    if (StartsWith(line, "received SIGTERM")) signalled = true;
    if (signalled && line.find(" status=OK") != std::string::npos) ++ok_after_signal;
    EXPECT_EQ(line.find(" status=Unavailable"), std::string::npos) << line;
  }
  EXPECT_TRUE(signalled);
  EXPECT_GE(ok_after_signal, 1) << "no call was in flight on the stopped replica";
}

// SIGKILL: the calls in flight on the killed replica fail (nginx resets the
// stream: the client's line names Internal "Received RST_STREAM with error
// code 2", or Unavailable when nginx had not answered yet); nginx finds the
// port closed for every later call and passes it to the next replica.
TEST_F(ProxyInFront, KilledReplicaFailsOnlyItsCallsInFlight) {
  size_t started_before_kill = 0;
  const std::vector<Call> calls = RunCalls(20, 3, LongWhileSignalled, [&](int k, std::vector<Call>& started) {
    if (k != 6) return;
    ASSERT_TRUE(AllStreaming(started));
    started_before_kill = started.size();
    Kill(replica_pids_[1], false);
  });
  int failed = 0;
  for (size_t k = 0; k < calls.size(); ++k) {
    const Call& call = calls[k];
    if (call.exit_status == 0) {
      EXPECT_TRUE(StartsWith(call.last_line, kStreamFinished)) << call.last_line;
      continue;
    }
    ++failed;
    EXPECT_LT(k, started_before_kill) << "call " << k << " started after the kill and failed: " << call.last_line;
    EXPECT_TRUE(call.last_line.find("rpc error: code = Internal desc = Received RST_STREAM with error code 2") !=
                    std::string::npos ||
                call.last_line.find("rpc error: code = Unavailable desc = ") != std::string::npos)
        << call.last_line;
  }
  // The killed replica had one call in flight (round robin over three).
  EXPECT_EQ(failed, 1);
  std::printf("killed replica: %d call(s) in flight failed, %zu later calls\n", failed,
              calls.size() - started_before_kill);
  for (const Call& call : calls) {
    if (call.exit_status != 0) std::printf("  %s\n", call.last_line.c_str());
  }
}

}  // namespace

namespace {

// A client that reaches the replicas without a proxy: a target with several
// addresses (a headless Service's name, or a list) takes the first that
// answers (gRPC's pick_first).
TEST(ClientWithSeveralAddresses, TakesTheFirstAddressThatAnswers) {
  char pattern[] = "/tmp/tts_addrs.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  // Kills the replicas and removes the directory however the test ends.
  struct Cleanup {
    std::string dir;
    std::vector<pid_t> pids;
    ~Cleanup() {
      for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      std::system(("rm -rf '" + dir + "'").c_str());
    }
  } cleanup{dir, {}};
  std::vector<pid_t>& pids = cleanup.pids;
  std::vector<int> ports;
  // Replicas on 127.0.0.1 and 127.0.0.3.
  for (const std::string ip : {"127.0.0.1", "127.0.0.3"}) {
    const std::string log = dir + "/" + ip + ".log";
    tts_test::SpawnIo io;
    io.out_path = log;
    pids.push_back(tts_test::Spawn({TTS_SERVER_BINARY, "-listen=" + ip + ":0", "-http_listen=", "-output_dir=" + dir},
                                   {"PATH=/usr/bin:/bin", "TMPDIR=" + dir}, io));
    WaitFor([&] { return ReadFile(log).find("(port ") != std::string::npos; }, milliseconds(10000));
    const std::string text = ReadFile(log);
    ports.push_back(text.find("(port ") == std::string::npos ? 0 : std::stoi(text.substr(text.find("(port ") + 6)));
  }
  const int closed_port = tts_http_test::FreePort();  // nothing listens there
  struct Case {
    std::string addr;
    int serving_replica;  // which replica logs the call
  };
  const Case cases[] = {
      // A list: the first address refuses, the second answers.
      {"ipv4:127.0.0.2:" + std::to_string(closed_port) + ",127.0.0.3:" + std::to_string(ports[1]), 1},
      // Both answer: the first one takes the call.
      {"ipv4:127.0.0.3:" + std::to_string(ports[1]) + ",127.0.0.1:" + std::to_string(ports[0]), 1},
      // A name: "localhost" (where it resolves to ::1 as well, nothing
      // listens there and the next address takes the call).
      {"dns:///localhost:" + std::to_string(ports[0]), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    ASSERT_GT(ports[c.serving_replica], 0);
    const std::string log = dir + "/" + (c.serving_replica == 0 ? "127.0.0.1" : "127.0.0.3") + ".log";
    const size_t calls_before = Lines(ReadFile(log)).size();
    tts_test::SpawnIo io;
    io.out_path = dir + "/client.log";
    const pid_t client = tts_test::Spawn({TTS_CLIENT_BINARY, "-addr=" + c.addr, "-play=false", "-text=Hello."},
                                         {"PATH=/usr/bin:/bin", "TMPDIR=" + dir}, io);
    int status = -1;
    waitpid(client, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir + "/client.log");
    EXPECT_EQ(Lines(ReadFile(log)).size(), calls_before + 1) << ReadFile(log);
  }
}

}  // namespace
