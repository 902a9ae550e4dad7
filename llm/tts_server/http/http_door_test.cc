// The HTTP door in process, on loopback, over a core with scripted engines:
// statuses and error shapes, streaming, the key, health, metrics, the page.

#include "llm/tts_server/http/http_door.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "llm/tts_server/core/call_log.h"
#include "llm/tts_server/synthesis/synthesizer.h"
#include "llm/tts_server/testing/in_process_workers.h"
#include "llm/tts_server/testing/scripted_engine.h"

// Designated initializers below leave the other members at their defaults
// on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace tts_server::http {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using testing_support::Behaviour;
using testing_support::InProcessWorkers;
using testing_support::Pieces;
using testing_support::ScriptedEngine;

// `count` pieces of a quarter second of a tone at 16 kHz.
Pieces Tone(int count) { return Pieces(static_cast<size_t>(count), std::vector<float>(4000, 0.25f)); }

// The door over a real core with one in-process worker on scripted engines.
class HttpDoorTest : public ::testing::Test {
 protected:
  HttpDoorTest() {
    auto flite = std::make_unique<ScriptedEngine>();
    auto espeak = std::make_unique<ScriptedEngine>(Behaviour{.sample_rate = 22050, .pieces = Tone(1)});
    flite_ = flite.get();
    SpeakTone(4);
    synthesizer_ = std::make_unique<Synthesizer>(std::move(flite), std::move(espeak));
  }

  // The English engine speaks `pieces` quarter seconds for each text,
  // `pause` before each, and remembers the text.
  void SpeakTone(int pieces, std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    flite_->Set({.pieces_for_text =
                     [this, pieces](std::string_view text) {
                       std::lock_guard<std::mutex> lock(lines_mu_);
                       last_text_ = text;
                       return Tone(pieces);
                     },
                 .pause = pause});
  }

  void StartDoor(HttpDoorOptions options = {}, int max_queue = 16) {
    auto pool = SynthesisPool::Start(1, kDefaultCallBufferBytes, kDefaultFirstTurnSeconds,
                                     InProcessWorkers(*synthesizer_), log_);
    ASSERT_TRUE(pool.ok()) << pool.error().text();
    pool_ = std::move(*pool);
    core_ = std::make_unique<SpeechCore>(CoreConfig{.max_queue = max_queue}, *pool_,
                                         std::vector<CallObserver*>{&call_log_, &metrics_});
    options.listen = "127.0.0.1:0";
    auto door = HttpDoor::Start(options, *core_, metrics_);
    ASSERT_TRUE(door.ok()) << door.error().text();
    door_ = std::move(*door);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", door_->port());
    client_->set_read_timeout(std::chrono::seconds(10));
    // One connection: its requests are served in order, each one's
    // accounting done before the next is read.
    client_->set_keep_alive(true);
  }

  void TearDown() override {
    door_.reset();
    core_.reset();
    pool_.reset();
  }

  httplib::Result Speak(const std::string& body, httplib::Headers headers = {}) {
    return client_->Post("/v1/audio/speech", headers, body, "application/json");
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(lines_mu_);
    return lines_;
  }

  std::string last_text() {
    std::lock_guard<std::mutex> lock(lines_mu_);
    return last_text_;
  }

  ScriptedEngine* flite_;
  std::unique_ptr<Synthesizer> synthesizer_;
  std::mutex lines_mu_;
  std::vector<std::string> lines_;  // guarded by lines_mu_
  std::string last_text_;           // guarded by lines_mu_
  tts::Logger log_{[this](std::string_view line) {
                     std::lock_guard<std::mutex> lock(lines_mu_);
                     lines_.emplace_back(line);
                   },
                   [] { return std::tm{}; }, [](int) {}};
  CallLog call_log_{log_};
  ServiceMetrics metrics_{[this] { return core_ ? core_->Load() : CoreLoad{}; }};
  std::unique_ptr<SynthesisPool> pool_;
  std::unique_ptr<SpeechCore> core_;
  std::unique_ptr<HttpDoor> door_;
  std::unique_ptr<httplib::Client> client_;
};

// The error's status, and that the body has the API's error shape.
void ExpectApiError(const httplib::Result& result, int status, const std::string& code_or_param = "") {
  ASSERT_TRUE(result) << "no answer";
  EXPECT_EQ(result->status, status) << result->body;
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  const json body = json::parse(result->body, nullptr, false);
  ASSERT_TRUE(body.is_object() && body.contains("error")) << result->body;
  const json& error = body["error"];
  for (const char* field : {"message", "type", "param", "code"}) EXPECT_TRUE(error.contains(field)) << field;
  EXPECT_TRUE(error["message"].is_string() && !error["message"].get<std::string>().empty());
  if (!code_or_param.empty()) {
    EXPECT_TRUE(error["code"] == code_or_param || error["param"] == code_or_param) << result->body;
  }
}

TEST_F(HttpDoorTest, SpeaksPcmAtTwentyFourKilohertzWithChunkedEncoding) {
  StartDoor();
  auto result = Speak(R"({"model":"m","input":"Hello there.","voice":"fable","response_format":"pcm","speed":2})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "audio/pcm");
  EXPECT_EQ(result->get_header_value("Transfer-Encoding"), "chunked");
  // 1 s at 16 kHz becomes 1 s at 24 kHz, 2 bytes a sample (the resampler's
  // edges may differ by a few samples).
  EXPECT_NEAR(static_cast<double>(result->body.size()), 48000, 64);
  EXPECT_EQ(flite_->started(), 1);  // the alias, mapped to bm_george
  EXPECT_EQ(flite_->rates(), std::vector<double>{2.0});
  EXPECT_EQ(last_text(), "Hello there.");
}

TEST_F(HttpDoorTest, AnswersEachErrorWithItsStatusInTheApiShape) {
  HttpDoorOptions options;
  options.max_body_bytes = 4096;
  StartDoor(options);
  ExpectApiError(Speak("{not json"), 400);
  ExpectApiError(Speak(R"({"voice":"alloy"})"), 400, "input");
  ExpectApiError(Speak(R"({"input":"x","voice":"nobody"})"), 400, "voice");
  ExpectApiError(Speak(R"({"input":"x","speed":9})"), 400, "invalid_value");
  ExpectApiError(Speak(R"({"input":"x","response_format":"ogg"})"), 400, "response_format");
  ExpectApiError(client_->Get("/v1/nothing"), 404, "not_found");
  auto wrong_method = client_->Get("/v1/audio/speech");
  ExpectApiError(wrong_method, 405, "method_not_allowed");
  EXPECT_EQ(wrong_method->get_header_value("Allow"), "POST, OPTIONS");
  ExpectApiError(Speak(R"({"input":")" + std::string(5000, 'a') + "\"}"), 413, "request_too_large");
  flite_->Set({.error = tts::Error::New("boom")});
  ExpectApiError(Speak(R"({"input":"x"})"), 500);
  core_->BeginStop();
  auto stopping = Speak(R"({"input":"x"})");
  ExpectApiError(stopping, 503, "stopping");
  EXPECT_EQ(json::parse(stopping->body)["error"]["message"], "the service is stopping");
}

// The first bytes leave when the first audio is made, long before the last.
TEST_F(HttpDoorTest, StreamsAudioAsItIsMade) {
  SpeakTone(6, std::chrono::milliseconds(150));
  StartDoor();
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/audio/speech";
  req.body = R"({"input":"A long text.","response_format":"mp3"})";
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
  ASSERT_TRUE(client_->send(req, res, error)) << httplib::to_string(error);
  const auto total = Clock::now() - start;
  EXPECT_EQ(res.status, 200);
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(bytes, 1000u);
  // 6 pauses of 150 ms: the whole takes at least 900 ms; the first bytes
  // come with the first piece.
  EXPECT_GE(total, std::chrono::milliseconds(900));
  EXPECT_LT(*first, total / 3) << "first bytes after " << std::chrono::duration<double>(*first).count() << " s of "
                               << std::chrono::duration<double>(total).count() << " s";
}

// A failure after audio has gone out cannot change the status: the body is
// cut short (no last chunk), which the client sees as an error.
TEST_F(HttpDoorTest, AFailureMidStreamCutsTheBodyShort) {
  flite_->Set({.pieces = Tone(2), .pause = std::chrono::milliseconds(100), .error = tts::Error::New("engine died")});
  StartDoor();
  auto result = Speak(R"({"input":"x","response_format":"pcm"})");
  EXPECT_FALSE(result) << "a cut-off body must not read as a complete answer";
  ASSERT_TRUE(core_->WaitForCalls(Clock::now() + std::chrono::seconds(5)));
  bool logged = false;
  for (const std::string& line : Lines()) {
    logged |= line.find("interface=http") != std::string::npos && line.find(" error=") != std::string::npos &&
              line.ends_with("status=Internal\n");
  }
  EXPECT_TRUE(logged);
}

// A client that goes away mid-stream stops the synthesis of its call.
TEST_F(HttpDoorTest, AClientThatLeavesStopsItsSynthesis) {
  flite_->Set({.pieces = Tone(1), .pause = std::chrono::milliseconds(20), .endless = true});
  StartDoor();
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/audio/speech";
  req.body = R"({"input":"x","response_format":"pcm"})";
  req.set_header("Content-Type", "application/json");
  req.content_receiver = [](const char*, size_t, uint64_t, uint64_t) { return false; };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  client_->send(req, res, error);
  client_->stop();
  ASSERT_TRUE(core_->WaitForCalls(Clock::now() + std::chrono::seconds(5))) << "the call did not end";
  EXPECT_TRUE(flite_->WaitForStops(1));
  bool logged = false;
  for (const std::string& line : Lines()) {
    logged |= line.find("interface=http") != std::string::npos && line.find(" error=") != std::string::npos &&
              line.ends_with("status=Canceled\n");
  }
  EXPECT_TRUE(logged);
}

TEST_F(HttpDoorTest, AKeyGuardsEverythingButHealthAndThePageAndIsNeverLogged) {
  HttpDoorOptions options;
  options.api_key = "s3cret-key-value";
  StartDoor(options);
  const std::string body = R"({"input":"x","response_format":"pcm"})";
  ExpectApiError(Speak(body), 401, "invalid_api_key");
  ExpectApiError(Speak(body, {{"Authorization", "Bearer wrong"}}), 401);
  ExpectApiError(Speak(body, {{"Authorization", "Bearer s3cret-key-valuE"}}), 401);
  ExpectApiError(Speak(body, {{"Authorization", "s3cret-key-value"}}), 401);
  ExpectApiError(client_->Get("/metrics"), 401);
  ExpectApiError(client_->Get("/v1/audio/voices"), 401);
  EXPECT_EQ(Speak(body, {{"Authorization", "Bearer s3cret-key-value"}})->status, 200);
  EXPECT_EQ(client_->Get("/v1/models", {{"Authorization", "bearer s3cret-key-value"}})->status, 200);
  EXPECT_EQ(client_->Get("/healthz")->status, 200);
  EXPECT_EQ(client_->Get("/")->status, 200);
  for (const std::string& line : Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_FALSE(Lines().empty());
}

// /metrics parses as Prometheus text and its counters move with the calls.
TEST_F(HttpDoorTest, MetricsCountCallsAndAudio) {
  StartDoor();
  auto scrape = [&] {
    std::map<std::string, double> samples;
    auto result = client_->Get("/metrics");
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    std::istringstream lines(result->body);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      const size_t space = line.rfind(' ');
      EXPECT_NE(space, std::string::npos) << line;
      samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
  };
  const std::string ok = R"(tts_calls_total{interface="http",method="/v1/audio/speech",status="OK"})";
  const std::string audio = R"(tts_audio_seconds_total{interface="http"})";
  const std::string first = R"(tts_first_audio_seconds_count{interface="http"})";
  auto before = scrape();
  EXPECT_EQ(before.count(ok), 0u);
  EXPECT_EQ(before["tts_workers"], 1);
  ASSERT_EQ(Speak(R"({"input":"x","response_format":"wav"})")->status, 200);
  ASSERT_EQ(Speak(R"({"input":"x","response_format":"wav"})")->status, 200);
  ExpectApiError(Speak(R"({"input":"x","voice":"nobody"})"), 400);
  auto after = scrape();
  EXPECT_EQ(after[ok], 2);
  EXPECT_NEAR(after[audio], 2.0, 0.01);
  EXPECT_EQ(after[first], 2);
  EXPECT_EQ(after[R"(tts_calls_total{interface="http",method="/v1/audio/speech",status="InvalidArgument"})"], 1);
  EXPECT_EQ(after[R"(tts_http_requests_total{route="/v1/audio/speech",status="200"})"], 2);
  EXPECT_EQ(after[R"(tts_http_requests_total{route="/metrics",status="200"})"], 1);
}

TEST_F(HttpDoorTest, HealthVoicesModelsAndThePage) {
  StartDoor();
  auto health = client_->Get("/healthz");
  EXPECT_EQ(health->status, 200);
  auto voices = client_->Get("/v1/audio/voices");
  ASSERT_EQ(voices->status, 200);
  const json list = json::parse(voices->body)["voices"];
  ASSERT_TRUE(list.is_array());
  bool alloy = false;
  for (const json& v : list) {
    for (const char* field : {"name", "language", "gender", "engine", "sample_rate"}) {
      EXPECT_TRUE(v.contains(field)) << v.dump();
    }
    alloy |= v["name"] == "alloy";
  }
  EXPECT_TRUE(alloy);
  auto models = client_->Get("/v1/models");
  ASSERT_EQ(models->status, 200);
  EXPECT_EQ(json::parse(models->body)["object"], "list");
  const std::pair<const char*, const char*> page[] = {
      {"/", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
  };
  for (const auto& [path, type] : page) {
    auto file = client_->Get(path);
    ASSERT_EQ(file->status, 200) << path;
    EXPECT_EQ(file->get_header_value("Content-Type"), type);
    EXPECT_GT(file->body.size(), 100u);
  }
  EXPECT_NE(client_->Get("/")->body.find("<button id=\"speak\""), std::string::npos);
  core_->BeginStop();
  EXPECT_EQ(client_->Get("/healthz")->status, 503);
}

TEST_F(HttpDoorTest, StartRefusesABusyPortAndAMalformedAddress) {
  StartDoor();
  HttpDoorOptions options;
  options.listen = "127.0.0.1:" + std::to_string(door_->port());
  auto second = HttpDoor::Start(options, *core_, metrics_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "cannot listen on " + options.listen + ": address already in use");
  for (const char* bad : {"8080", "localhost:", "host:port", "127.0.0.1:70000"}) {
    options.listen = bad;
    EXPECT_FALSE(HttpDoor::Start(options, *core_, metrics_).ok()) << bad;
  }
}

// One worker and no queue: a call in progress takes the only place, so the
// next is turned away with 429.
TEST_F(HttpDoorTest, ACallBeyondThePlacesIsTurnedAwayWith429) {
  flite_->Set({.pieces = Tone(1), .pause = std::chrono::milliseconds(20), .endless = true});
  StartDoor({}, /*max_queue=*/0);
  httplib::Client holder("127.0.0.1", door_->port());
  std::atomic<bool> release{false};
  std::thread holding([&] {
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/audio/speech";
    req.body = R"({"input":"x","response_format":"pcm"})";
    req.set_header("Content-Type", "application/json");
    req.content_receiver = [&](const char*, size_t, uint64_t, uint64_t) { return !release; };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    holder.send(req, res, error);
  });
  ASSERT_TRUE(flite_->WaitForStarts(1));
  ExpectApiError(Speak(R"({"input":"x"})"), 429, "queue_full");
  release = true;
  holding.join();
  ASSERT_TRUE(core_->WaitForCalls(Clock::now() + std::chrono::seconds(5)));
  SpeakTone(1);
  EXPECT_EQ(Speak(R"({"input":"x","response_format":"pcm"})")->status, 200);
}

}  // namespace
}  // namespace tts_server::http
