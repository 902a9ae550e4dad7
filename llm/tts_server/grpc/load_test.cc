// Load on the speech service over loopback: many concurrent streaming clients
// (threads, each with its own connection) against an in-process service.
// A fast fake engine whose audio follows from the text carries the bulk, so
// that every answer can be checked to the byte; a smaller run uses the real
// engines. Prints calls/s, latency percentiles, busy answers and memory.

#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "llm/base/logger.h"
#include "llm/tts_grpc/tts_client_stub.h"
#include "llm/tts_server/synthesis/synthesizer.h"
#include "llm/tts_server/synthesis/voice_catalog.h"
#include "llm/tts_server/testing/connected_channel.h"
#include "llm/tts_server/testing/process_meters.h"
#include "llm/tts_server/testing/scripted_engine.h"
#include "llm/tts_server/testing/service_under_test.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TTS_LOAD_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define TTS_LOAD_UNDER_SANITIZER 1
#endif
#endif

// Designated initializers below leave the other members at their defaults
// on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace tts_server {
namespace {

using testing_support::Behaviour;
using testing_support::Pieces;
using testing_support::ScriptedEngine;
using testing_support::ServiceConfig;
using testing_support::ServiceUnderTest;

using Clock = std::chrono::steady_clock;
using tts::StatusCode;
using tts_grpc::GenerateTTSRequest;
using tts_grpc::GenerateTTSResponse;

#ifdef TTS_LOAD_UNDER_SANITIZER
// Sanitizers slow every call down several times over and inflate memory:
// fewer calls, and memory is reported but not bounded.
constexpr int kCalls = 200;
constexpr bool kBoundMemory = false;
#else
constexpr int kCalls = 1000;
constexpr bool kBoundMemory = true;
#endif
constexpr int kClients = 32;
constexpr int kFakeRate = 16000;
constexpr size_t kPieceSamples = 1600;
// The service's default chunk of 0.5 s, in bytes at the fake engine's rate.
constexpr size_t kChunkBytes = kFakeRate / 2 * sizeof(float);

// The fake engine's audio for `text`: 0.5 to 2 s whose length and samples
// follow from the text, each sample exactly representable.
size_t FakeSampleCount(std::string_view text) { return 8000 + Fnv1a32(text) % 24001; }
float FakeSample(std::string_view text, size_t i) {
  return static_cast<float>((Fnv1a32(text) + i) % 65536) / 65536.0f - 0.5f;
}

// What the service must send for `text` with the fake engine: little-endian
// 32-bit floats, written out byte by byte.
std::string FakeWireBytes(std::string_view text) {
  std::string out;
  const size_t n = FakeSampleCount(text);
  out.reserve(n * 4);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(FakeSample(text, i));
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>(bits >> (8 * b)));
  }
  return out;
}

// The fake engine's pieces for `text`: FakeSampleCount(text) samples in
// pieces of kPieceSamples.
Pieces FakePieces(std::string_view text) {
  const size_t total = FakeSampleCount(text);
  Pieces pieces;
  for (size_t first = 0; first < total; first += kPieceSamples) {
    std::vector<float>& piece = pieces.emplace_back();
    for (size_t i = first; i < std::min(total, first + kPieceSamples); ++i) piece.push_back(FakeSample(text, i));
  }
  return pieces;
}

// How one call went, as its client saw it.
struct CallRecord {
  tts::Error error;
  std::string problem;  // what was wrong with a call that ended OK; empty when whole
  Clock::time_point start, end;
  double Seconds() const { return std::chrono::duration<double>(end - start).count(); }
};

// Checks a completed call's messages and audio; returns what is wrong, or "".
using AudioCheck =
    std::function<std::string(const std::vector<GenerateTTSResponse>& messages, const std::string& audio)>;

// The check of the fake engine's answer to `text`: every message at its rate,
// full chunks but the last, and exactly the expected bytes.
AudioCheck FakeAudioCheck(std::string text) {
  return [text = std::move(text)](const std::vector<GenerateTTSResponse>& messages,
                                  const std::string& audio) -> std::string {
    for (size_t i = 0; i < messages.size(); ++i) {
      if (!messages[i].has_audio_sample_rate() || messages[i].audio_sample_rate() != kFakeRate) {
        return "message " + std::to_string(i) + " has no or a wrong sample rate";
      }
      if (i + 1 < messages.size() && messages[i].audio_content().size() != kChunkBytes) {
        return "message " + std::to_string(i) + " holds " + std::to_string(messages[i].audio_content().size()) +
               " bytes";
      }
    }
    const std::string want = FakeWireBytes(text);
    if (audio.size() != want.size()) {
      return "audio of " + std::to_string(audio.size()) + " bytes, want " + std::to_string(want.size());
    }
    if (audio != want) return std::string("audio bytes differ from the text's");
    return std::string();
  };
}

// Runs one streaming call through `stub` with a 60 s deadline.
CallRecord StreamCall(tts_grpc::TTSServiceClient& stub, const GenerateTTSRequest& request, const AudioCheck& check) {
  CallRecord record;
  record.start = Clock::now();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  std::vector<GenerateTTSResponse> messages;
  std::string audio;
  auto stream = stub.GenerateTTSStream(ctx, request);
  if (!stream.ok()) {
    record.error = stream.error();
  } else {
    for (;;) {
      auto message = (*stream)->Recv();
      if (!message.ok()) {
        if (!message.error().Is(tts::EndOfStream())) record.error = message.error();
        break;
      }
      audio += (*message)->audio_content();
      messages.push_back(std::move(**message));
    }
  }
  record.end = Clock::now();
  if (!record.error) record.problem = check(messages, audio);
  return record;
}

// A client on a connection of its own, already connected: the runs measure
// calls, not connection set-up.
std::unique_ptr<tts_grpc::TTSServiceClient> ConnectedClient(int port) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  auto channel = tts_server::testing_support::ConnectedChannel(target);
  if (channel->GetState(false) != GRPC_CHANNEL_READY) ADD_FAILURE() << "a client could not connect to " << target;
  return tts_grpc::NewTTSServiceClient(std::move(channel));
}

// `count` connected clients, connected one after another.
std::vector<std::unique_ptr<tts_grpc::TTSServiceClient>> ConnectedClients(int port, int count) {
  std::vector<std::unique_ptr<tts_grpc::TTSServiceClient>> clients;
  for (int c = 0; c < count; ++c) clients.push_back(ConnectedClient(port));
  return clients;
}

// The request and its check for the k-th call of a run.
using CallPlan = std::function<std::pair<GenerateTTSRequest, AudioCheck>(int k)>;

// How the clients of a run behave besides making calls.
struct ClientBehaviour {
  // Wait this long before the next call after a busy answer, as a client
  // that retries would.
  std::chrono::milliseconds busy_backoff{0};
  // A client stops after a call that ended with this code (kOk: never).
  StatusCode stop_after = StatusCode::kOk;
};

// Runs a thread per client that share out calls 0..calls-1 of `plan` (each
// thread makes its next call as soon as its last one ended) until all are
// done or the behaviour says stop. Returns every call's record.
std::vector<CallRecord> RunClients(std::vector<std::unique_ptr<tts_grpc::TTSServiceClient>> clients, int calls,
                                   const CallPlan& plan, const ClientBehaviour& behaviour = {}) {
  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<CallRecord> records;
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    // Each thread owns its client, which closes its connection when the
    // thread is done with it, as a client process would on exit.
    threads.emplace_back([&, stub = std::move(client)] {
      for (int k; (k = next++) < calls;) {
        auto [request, check] = plan(k);
        CallRecord record = StreamCall(*stub, request, check);
        const StatusCode code = record.error.code();
        {
          std::lock_guard<std::mutex> lock(mu);
          records.push_back(std::move(record));
        }
        if (code != StatusCode::kOk && code == behaviour.stop_after) break;
        if (code == StatusCode::kResourceExhausted) std::this_thread::sleep_for(behaviour.busy_backoff);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return records;
}

GenerateTTSRequest Request(std::string text, std::string voice = "bm_george") {
  GenerateTTSRequest request;
  request.set_input_text(std::move(text));
  request.set_voice_model(std::move(voice));
  return request;
}

// Fake-engine calls: short texts of their own, so answers differ in length
// and content.
CallPlan FakePlan(const std::string& tag) {
  return [tag](int k) {
    std::string text = tag + " call " + std::to_string(k) + ".";
    AudioCheck check = FakeAudioCheck(text);
    return std::make_pair(Request(std::move(text)), std::move(check));
  };
}

// Counts of a run's outcomes and its figures, printed as one block.
struct Summary {
  int ok = 0, whole = 0, busy = 0, other = 0;
  double p50_ms = 0, p99_ms = 0, calls_per_second = 0;
  std::map<std::string, int> other_errors;  // text -> count
  std::vector<std::string> problems;        // calls that ended OK but not whole
};

Summary Summarize(const std::string& title, const std::vector<CallRecord>& records, double wall_seconds) {
  Summary s;
  std::vector<double> latencies;
  for (const CallRecord& r : records) {
    const StatusCode code = r.error.code();
    if (code == StatusCode::kOk) {
      ++s.ok;
      latencies.push_back(r.Seconds() * 1000);
      if (r.problem.empty())
        ++s.whole;
      else
        s.problems.push_back(r.problem);
    } else if (code == StatusCode::kResourceExhausted &&
               r.error.FindStatus()->message.find("the service is busy") != std::string::npos) {
      ++s.busy;
    } else {
      ++s.other;
      ++s.other_errors[r.error.text()];
    }
  }
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) {
    if (latencies.empty()) return 0.0;
    return latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()))];
  };
  s.p50_ms = percentile(0.50);
  s.p99_ms = percentile(0.99);
  s.calls_per_second = wall_seconds > 0 ? records.size() / wall_seconds : 0;
  std::printf(
      "[ load     ] %s: %zu calls in %.2f s = %.1f calls/s; OK %d (whole %d), ResourceExhausted %d, "
      "other %d; latency of OK calls p50 %.1f ms, p99 %.1f ms\n",
      title.c_str(), records.size(), wall_seconds, s.calls_per_second, s.ok, s.whole, s.busy, s.other, s.p50_ms,
      s.p99_ms);
  for (const auto& [text, n] : s.other_errors) std::printf("[ load     ]   %d x %s\n", n, text.c_str());
  return s;
}

// Counts the service's log lines per "status=<Name>" ending.
class CountingLog {
 public:
  CountingLog()
      : log_([this](std::string_view line) { Count(line); }, [] { return std::tm{}; }, [](int) { std::abort(); }) {}

  tts::Logger& log() { return log_; }

  int Lines(const std::string& status) {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[status];
  }

  std::map<std::string, int> Counts() {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
  }

 private:
  void Count(std::string_view line) {
    const size_t at = line.rfind("status=");
    if (at == std::string_view::npos) return;
    std::string status(line.substr(at + 7));
    while (!status.empty() && (status.back() == '\n' || status.back() == '\r')) status.pop_back();
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_[status];
  }

  std::mutex mu_;
  std::map<std::string, int> counts_;
  tts::Logger log_;
};

class ServiceLoad : public testing::Test {
 protected:
  // Holds the RPC library open for the whole run, so that dropping the last
  // channel of a run does not shut it down between runs.
  static void SetUpTestSuite() {
    static const bool kept_open = (grpc_init(), true);
    (void)kept_open;
  }

  void SetUp() override {
    char pattern[] = "/tmp/tts_load_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    output_dir_ = pattern;
  }

  void TearDown() override {
    server_.reset();
    std::system(("rm -rf '" + output_dir_ + "'").c_str());
  }

  void Start(std::unique_ptr<Synthesizer> synthesizer, int max_queue) {
    synthesizer_ = std::move(synthesizer);
    ServiceConfig config;
    config.output_dir = output_dir_;
    config.max_queue = max_queue;
    auto started = ServiceUnderTest::Start("127.0.0.1:0", config, *synthesizer_, log_.log());
    ASSERT_TRUE(started.ok()) << started.error().text();
    server_ = std::move(started).value();
  }

  static std::unique_ptr<Synthesizer> FakeSynthesizer(std::chrono::microseconds pause) {
    const Behaviour fake{.sample_rate = kFakeRate, .pieces_for_text = FakePieces, .pause = pause};
    return std::make_unique<Synthesizer>(std::make_unique<ScriptedEngine>(fake),
                                         std::make_unique<ScriptedEngine>(fake));
  }

  static std::vector<CallRecord> TimedRun(const std::string& title, int port, int clients, int calls,
                                          const CallPlan& plan, Summary& summary,
                                          const ClientBehaviour& behaviour = {}) {
    auto connected = ConnectedClients(port, clients);
    const Clock::time_point start = Clock::now();
    std::vector<CallRecord> records = RunClients(std::move(connected), calls, plan, behaviour);
    summary = Summarize(title, records, std::chrono::duration<double>(Clock::now() - start).count());
    return records;
  }

  std::string output_dir_;
  CountingLog log_;
  std::unique_ptr<Synthesizer> synthesizer_;
  std::unique_ptr<ServiceUnderTest> server_;
};

// With room for every client to wait its turn, no call is turned away, every
// one arrives whole, and memory after 1000 calls is where it was after a
// warm-up: the service keeps nothing of the calls it served.
TEST_F(ServiceLoad, ConcurrentStreamsWithRoomToWaitAllCompleteWhole) {
  Start(FakeSynthesizer(std::chrono::microseconds(0)), /*max_queue=*/kClients);
  Summary warm_up;
  TimedRun("warm-up", server_->port(), kClients, 2 * kClients, FakePlan("warm-up"), warm_up);
  ASSERT_EQ(warm_up.whole, 2 * kClients);

  const long rss_before = testing_support::ProcStatus("self", "VmRSS:");
  const bool peak_reset = testing_support::ResetPeakRss();
  Summary s;
  TimedRun("32 clients, queue 32", server_->port(), kClients, kCalls, FakePlan("roomy"), s);
  const long rss_after = testing_support::ProcStatus("self", "VmRSS:");
  const long peak = testing_support::ProcStatus("self", "VmHWM:");

  EXPECT_EQ(s.ok, kCalls);
  EXPECT_EQ(s.whole, kCalls);
  EXPECT_EQ(s.busy, 0);
  EXPECT_EQ(s.other, 0);
  EXPECT_TRUE(s.problems.empty()) << s.problems.front();
  EXPECT_EQ(log_.Lines("OK"), kCalls + 2 * kClients);

  if (rss_before < 0 || rss_after < 0) {
    std::printf("[ load     ] memory: not measured (no /proc/self/status)\n");
    return;
  }
  std::printf(
      "[ load     ] memory: VmRSS %ld KiB before, %ld KiB after (%+ld KiB); peak during the run "
      "%ld KiB (%s)\n",
      rss_before, rss_after, rss_after - rss_before, peak,
      peak_reset ? "VmHWM reset before the run" : "VmHWM since process start");
  if (kBoundMemory) {
    // The run streams about 80 MB of audio; keeping even a third of it would
    // show here.
    EXPECT_LT(rss_after - rss_before, 24 * 1024) << "memory grew with the calls served";
    // 32 calls in flight need a few MB of audio buffers at most.
    if (peak_reset) {
      EXPECT_LT(peak - rss_before, 64 * 1024) << "peak memory under load";
    }
  }
}

// Overloaded (32 clients, one synthesizing, four waiting): a call either
// completes whole or is turned away at once with the busy answer; nothing
// else. The service's log agrees with what the clients saw.
TEST_F(ServiceLoad, OverloadAnswersBusyOrWholeAudio) {
  // A pause per piece makes each synthesis take a few milliseconds, so that
  // clients pile up behind it.
  Start(FakeSynthesizer(std::chrono::microseconds(300)), /*max_queue=*/4);
  Summary s;
  TimedRun("32 clients, queue 4, 20 ms back-off", server_->port(), kClients, kCalls, FakePlan("busy"), s,
           {.busy_backoff = std::chrono::milliseconds(20)});
  EXPECT_EQ(s.ok + s.busy, kCalls);
  EXPECT_EQ(s.other, 0);
  EXPECT_EQ(s.whole, s.ok);
  EXPECT_TRUE(s.problems.empty()) << s.problems.front();
  EXPECT_GT(s.ok, 0);
  EXPECT_GT(s.busy, 0) << "32 clients never overflowed a queue of 4";
  EXPECT_EQ(log_.Lines("OK"), s.ok);
  EXPECT_EQ(log_.Lines("ResourceExhausted"), s.busy);
}

// The real engines, several clients at once: each answer has the length a
// single call gives for its voice and text (flite's durations do not vary
// from call to call; espeak-ng's do, so it is left out here), at the voice's
// rate, and is speech-like float data.
TEST_F(ServiceLoad, RealEnginesUnderConcurrencyGiveWholeAudio) {
  Start(Synthesizer::WithSystemEngines(), /*max_queue=*/kClients);
  const std::vector<std::string> voices = {"bm_george", "af_anna", "am_peter"};
  const std::vector<std::string> texts = {"Hello there.", "The birch canoe slid on the smooth planks.",
                                          "One, two, three."};
  std::map<std::pair<std::string, std::string>, size_t> reference_bytes;
  auto single = ConnectedClient(server_->port());
  for (const std::string& voice : voices) {
    for (const std::string& text : texts) {
      std::string audio;
      CallRecord r =
          StreamCall(*single, Request(text, voice), [&](const std::vector<GenerateTTSResponse>&, const std::string& a) {
            audio = a;
            return std::string();
          });
      ASSERT_FALSE(r.error) << r.error.text();
      ASSERT_GT(audio.size(), 0u);
      reference_bytes[{voice, text}] = audio.size();
    }
  }

  const int calls = kCalls / 10;
  CallPlan plan = [&](int k) {
    const std::string& voice = voices[k % voices.size()];
    const std::string& text = texts[(k / voices.size()) % texts.size()];
    const size_t want = reference_bytes.at({voice, text});
    AudioCheck check = [want](const std::vector<GenerateTTSResponse>& messages, const std::string& audio) {
      for (const GenerateTTSResponse& m : messages) {
        if (m.audio_sample_rate() != 16000) return std::string("a message without the voice's rate");
      }
      if (audio.size() != want) {
        return "audio of " + std::to_string(audio.size()) + " bytes, a single call gives " + std::to_string(want);
      }
      for (size_t i = 0; i < audio.size(); i += 4) {
        uint32_t bits = 0;
        for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(audio[i + b]);
        const float s = std::bit_cast<float>(bits);
        if (!std::isfinite(s) || std::fabs(s) > 1) return "sample " + std::to_string(i / 4) + " out of range";
      }
      return std::string();
    };
    return std::make_pair(Request(text, voice), std::move(check));
  };
  Summary s;
  TimedRun("8 clients, real engines", server_->port(), 8, calls, plan, s);
  EXPECT_EQ(s.whole, calls);
  EXPECT_EQ(s.busy + s.other, 0);
  EXPECT_TRUE(s.problems.empty()) << s.problems.front();
}

// Shutdown with a grace period while 32 clients keep calling: every call a
// client saw end OK is whole; calls in flight when the stop began finish
// within the grace period instead of being cut off, and the service cuts off
// none it started. Calls that find the service stopping are turned away with
// Unavailable (and logged so); the RPC library may also cancel calls it had
// accepted but not yet handed to the service (which never logs them). Each
// client stops at its first Unavailable and closes its connection, which
// lets the server finish stopping before its grace period is over.
TEST_F(ServiceLoad, GracefulStopUnderLoadLosesNoCompletedCall) {
  Start(FakeSynthesizer(std::chrono::microseconds(1000)), /*max_queue=*/8);
  auto clients = ConnectedClients(server_->port(), kClients);
  Clock::time_point stop_began;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    stop_began = Clock::now();
    server_->Shutdown(std::chrono::seconds(10));
  });
  const Clock::time_point start = Clock::now();
  // Each client calls until the service is gone (bounded by the call count).
  std::vector<CallRecord> records =
      RunClients(std::move(clients), 20 * kCalls, FakePlan("stop"),
                 {.busy_backoff = std::chrono::milliseconds(5), .stop_after = StatusCode::kUnavailable});
  stopper.join();
  Summary s = Summarize("32 clients, queue 8, graceful stop after 400 ms", records,
                        std::chrono::duration<double>(Clock::now() - start).count());

  int in_flight_completed = 0;
  std::map<StatusCode, int> codes;
  for (const CallRecord& r : records) {
    const StatusCode code = r.error.code();
    ++codes[code];
    if (code == StatusCode::kOk && r.start < stop_began && r.end > stop_began) ++in_flight_completed;
    EXPECT_TRUE(code == StatusCode::kOk || code == StatusCode::kResourceExhausted || code == StatusCode::kUnavailable ||
                code == StatusCode::kCanceled)
        << r.error.text();
  }
  const std::map<std::string, int> logged = log_.Counts();
  int logged_other = 0;
  for (const auto& [status, n] : logged) {
    if (status != "OK" && status != "ResourceExhausted" && status != "Unavailable") logged_other += n;
  }
  std::printf(
      "[ load     ] in flight at the stop and completed OK: %d; after it: Unavailable %d, Cancelled "
      "before reaching the service %d; the service logged OK %d, ResourceExhausted %d, "
      "Unavailable %d, other %d\n",
      in_flight_completed, codes[StatusCode::kUnavailable], codes[StatusCode::kCanceled], log_.Lines("OK"),
      log_.Lines("ResourceExhausted"), log_.Lines("Unavailable"), logged_other);
  EXPECT_EQ(s.whole, s.ok);
  EXPECT_TRUE(s.problems.empty()) << s.problems.front();
  EXPECT_GT(in_flight_completed, 0);
  // What the service finished is what the clients saw finish, and it cut
  // off nothing it had started.
  EXPECT_EQ(log_.Lines("OK"), s.ok);
  EXPECT_EQ(log_.Lines("ResourceExhausted"), codes[StatusCode::kResourceExhausted]);
  EXPECT_EQ(log_.Lines("Unavailable"), codes[StatusCode::kUnavailable]);
  EXPECT_EQ(logged_other, 0);
  // Every client left, so the stop did not wait out its 10 s.
  EXPECT_LT(Clock::now() - stop_began, std::chrono::seconds(8));
}

}  // namespace
}  // namespace tts_server
