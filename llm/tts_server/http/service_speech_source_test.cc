// The HTTP door's source over a real SpeechService (scripted engines on
// in-process workers), beside gRPC calls to the same service.

#include "llm/tts_server/http/service_speech_source.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "llm/tts_grpc/tts_client_stub.h"
#include "llm/tts_server/grpc/speech_server.h"

namespace tts_server::http {
namespace {

using Clock = std::chrono::steady_clock;

// Speaks `pieces` pieces of 100 samples at 16 kHz, then returns `failure`.
class FakeEngine final : public SpeechEngine {
 public:
  tts::Result<int> SampleRate(const std::string&) override { return 16000; }
  tts::Error Synthesize(const std::string&, std::string_view, double rate, const SampleCallback& on_samples) override {
    // Recorded before the first samples go out, so the rate is there to read even if the sink
    // stops the call.
    last_rate = rate;
    for (int i = 0; i < 3; ++i) {
      // Stops at the first refusal, so a test can count how many pieces got through before its
      // error took effect.
      if (on_samples(std::vector<float>(100, 0.25f)) == SinkAction::kStop) return Cancelled();
    }
    // A test sets `failure` from its own thread while the engine runs on a worker, hence the lock.
    std::lock_guard<std::mutex> lock(mu);
    return failure;
  }
  std::atomic<double> last_rate{0};
  std::mutex mu;
  tts::Error failure;  // guarded by mu
};

// A service with one in-process worker and `max_queue` places beyond it.
struct Fixture {
  explicit Fixture(int max_queue) {
    auto flite_engine = std::make_unique<FakeEngine>();
    // Keeps a plain pointer before ownership moves into the synthesizer; it stays valid as long as
    // `synthesizer` does.
    flite = flite_engine.get();
    synthesizer = std::make_unique<Synthesizer>(std::move(flite_engine), std::make_unique<FakeEngine>());
    ServiceConfig config;
    config.output_dir = "/tmp";
    // Small enough that a test can exceed it with a short string: 21 bytes are one too many.
    config.max_text_bytes = 20;
    config.max_queue = max_queue;
    config.workers = 1;
    // Port 0 lets the system pick a free port, which GrpcCall reads back from the server.
    auto started = SpeechServer::Start("127.0.0.1:0", config, *synthesizer, log);
    EXPECT_TRUE(started.ok()) << started.error().text();
    server = std::move(*started);
    source = std::make_unique<ServiceSpeechSource>(server->service(), *synthesizer);
  }

  tts::Error GrpcCall() {
    auto stub = tts_grpc::NewTTSServiceClient(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    // Bounds the wait, so a call that is never answered fails the test after 10 seconds and does
    // not hang it.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    tts_grpc::GenerateTTSRequest request;
    request.set_input_text("Hi.");
    auto reply = stub->GenerateTTS(ctx, request);
    return reply.ok() ? tts::Error() : reply.error();
  }

  std::vector<std::string> lines;
  std::mutex lines_mu;
  // The log function locks because lines may arrive from server threads as well as the test's.
  tts::Logger log{[this](std::string_view line) {
                    std::lock_guard<std::mutex> lock(lines_mu);
                    lines.emplace_back(line);
                  },
                  [] { return std::tm{}; }, [](int status) { std::_Exit(status); }};
  FakeEngine* flite;
  // Members are destroyed in reverse order, so the source goes before the server it reads, and the
  // server before the synthesizer and the log it was started with.
  std::unique_ptr<Synthesizer> synthesizer;
  std::unique_ptr<SpeechServer> server;
  std::unique_ptr<ServiceSpeechSource> source;
};

const auto kNever = [] { return false; };
const auto kStartOk = [](int) { return tts::Error(); };
const auto kSamplesOk = [](std::span<const float>) { return tts::Error(); };

TEST(ServiceSpeechSource, StartsThenStreamsThroughTheWorkersAtTheRequestedRate) {
  Fixture f(1);
  int rate_seen = 0;
  size_t samples = 0;
  bool values_kept = true;
  tts::Error err = f.source->Speak(
      SpeechRequest{"Hello.", "bm_george", 2.0f},
      [&](int rate) {
        rate_seen = rate;
        return tts::Error();
      },
      [&](std::span<const float> s) {
        // The start callback must run before any samples: a zero here means that no rate had been
        // announced yet.
        EXPECT_EQ(rate_seen, 16000) << "samples before the start";
        // 0.25 has an exact float form, so the trip through bytes and back must return it
        // unchanged and == is a fair check.
        for (float v : s) values_kept = values_kept && v == 0.25f;
        samples += s.size();
        return tts::Error();
      },
      kNever);
  EXPECT_FALSE(err) << err.text();
  // Three pieces of 100 samples from the engine, with none lost or repeated on the way.
  EXPECT_EQ(samples, 300u);
  EXPECT_TRUE(values_kept);
  // 2.0 survives the widening from the request's float to the engine's double exactly.
  EXPECT_EQ(f.flite->last_rate, 2.0);
}

// The gRPC calls' checks, with their status: nothing reaches the callbacks.
TEST(ServiceSpeechSource, RefusesWhatTheGrpcCallsRefuse) {
  Fixture f(1);
  // In order: no text, 21 bytes against the fixture's limit of 20, a rate of 9, an unknown voice,
  // and the byte 0xFF, which never occurs in UTF-8.
  const SpeechRequest bad[] = {
      {"", "bm_george", std::nullopt},
      {std::string(21, 'a'), "bm_george", std::nullopt},
      {"Hi.", "bm_george", 9.0f},
      {"Hi.", "nobody", std::nullopt},
      {"\xff", "bm_george", std::nullopt},
  };
  for (const SpeechRequest& r : bad) {
    bool called = false;
    tts::Error err = f.source->Speak(
        r,
        [&](int) {
          called = true;
          return tts::Error();
        },
        [&](std::span<const float>) {
          called = true;
          return tts::Error();
        },
        kNever);
    EXPECT_EQ(err.code(), tts::StatusCode::kInvalidArgument) << r.text << " " << r.voice;
    // Not even the start callback may run, so a door can still answer with an error status when a
    // request is refused.
    EXPECT_FALSE(called);
  }
}

// An HTTP call that keeps its place: it holds inside its first samples
// until Release(), which returns how the call ended.
class HeldCall {
 public:
  // Returns only once samples have arrived, so from then on the call surely holds its place. The
  // service must have room for it, as a refused call would never fulfil the promise.
  explicit HeldCall(SpeechSource& source) {
    std::future<void> holding = holding_.get_future();
    result_ = std::async(std::launch::async, [this, &source] {
      bool first = true;
      return source.Speak(
          SpeechRequest{"Hi.", "", std::nullopt}, kStartOk,
          [&](std::span<const float>) {
            // A promise can be set only once, and the engine delivers three pieces, so later ones
            // must skip this.
            if (first) holding_.set_value();
            first = false;
            while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return tts::Error();
          },
          kNever);
    });
    holding.wait();
  }
  // Must come before the members go: the future from std::async waits in its destructor for the
  // call to end, and the call ends only after `release_` is set.
  ~HeldCall() { release_ = true; }

  tts::Error Release() {
    release_ = true;
    // Waits until Speak has returned, so a call made afterwards does not compete with this one.
    // The result can be taken once.
    return result_.get();
  }

 private:
  std::promise<void> holding_;
  std::atomic<bool> release_{false};
  // Declared last so that it is destroyed first: the task it waits for still uses `holding_` and
  // `release_`.
  std::future<tts::Error> result_;
};

// One worker and no queue: an HTTP call in progress takes the only place,
// so both an HTTP and a gRPC call are turned away; once it ends, both pass.
TEST(ServiceSpeechSource, SharesAdmissionAndWorkersWithTheGrpcCalls) {
  // One worker plus 0 waiting places leaves room for exactly one call across both doors.
  Fixture f(/*max_queue=*/0);
  HeldCall held(*f.source);
  EXPECT_EQ(f.source->Load().workers, 1);
  EXPECT_EQ(f.source->Speak(SpeechRequest{"Hi.", "", std::nullopt}, kStartOk, kSamplesOk, kNever).code(),
            tts::StatusCode::kResourceExhausted);
  EXPECT_EQ(f.GrpcCall().code(), tts::StatusCode::kResourceExhausted);
  // An error tests as false when there is none, so these three lines expect success.
  EXPECT_FALSE(held.Release());
  EXPECT_FALSE(f.GrpcCall());
  EXPECT_FALSE(f.source->Speak(SpeechRequest{"Hi.", "", std::nullopt}, kStartOk, kSamplesOk, kNever));
}

TEST(ServiceSpeechSource, CallbackErrorsCancellationAndEngineFailuresEndTheCall) {
  Fixture f(1);
  const tts::Error gone = tts::Error::New("the network is gone");
  int pieces = 0;
  tts::Error err = f.source->Speak(SpeechRequest{"Hi.", "", std::nullopt}, kStartOk,
                                   [&](std::span<const float>) {
                                     ++pieces;
                                     return gone;
                                   },
                                   kNever);
  EXPECT_TRUE(err.Is(gone)) << err.text();
  // The engine would offer three pieces; the sink's error must stop it after the first.
  EXPECT_EQ(pieces, 1);

  const tts::Error refused = tts::Error::New("no encoder");
  // An error from the start callback comes back as the call's own result, just like one from the
  // samples.
  err = f.source->Speak(SpeechRequest{"Hi.", "", std::nullopt}, [&](int) { return refused; }, kSamplesOk, kNever);
  EXPECT_TRUE(err.Is(refused)) << err.text();

  // Cancelled from the outset, though both other callbacks would accept everything.
  err = f.source->Speak(SpeechRequest{"Hi.", "", std::nullopt}, kStartOk, kSamplesOk, [] { return true; });
  EXPECT_EQ(err.code(), tts::StatusCode::kCanceled) << err.text();

  {
    // Set only now, because every later call through this engine fails after its three pieces.
    std::lock_guard<std::mutex> lock(f.flite->mu);
    f.flite->failure = tts::Error::New("engine broke");
  }
  err = f.source->Speak(SpeechRequest{"Hi.", "", std::nullopt}, kStartOk, kSamplesOk, kNever);
  // The engine's error was made without a status, so it arrives as Internal with its text kept.
  EXPECT_EQ(err.code(), tts::StatusCode::kInternal);
  EXPECT_NE(err.text().find("engine broke"), std::string::npos) << err.text();
}

// A stopping service refuses HTTP calls too, and its stop waits for the
// HTTP call in flight.
TEST(ServiceSpeechSource, AStoppingServiceRefusesAndWaitsForHttpCalls) {
  Fixture f(1);
  HeldCall held(*f.source);
  // The held call cannot end within the 50 ms, so the stop gives up and returns false, but the
  // service keeps refusing new calls.
  EXPECT_FALSE(f.server->service().StopAndWaitForCalls(std::chrono::system_clock::now() +
                                                       std::chrono::milliseconds(50)))
      << "the stop did not wait for the HTTP call";
  tts::Error err = f.source->Speak(SpeechRequest{"Hi.", "", std::nullopt}, kStartOk, kSamplesOk, kNever);
  // With max_queue 1 a second place is still free, so this refusal comes from the stop and not
  // from a full queue.
  EXPECT_EQ(err.code(), tts::StatusCode::kUnavailable) << err.text();
  // The call that was already running is allowed to finish normally despite the stop.
  EXPECT_FALSE(held.Release());
  // Stopping again is allowed, and now that the held call is over it succeeds.
  EXPECT_TRUE(f.server->service().StopAndWaitForCalls(std::chrono::system_clock::now() + std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tts_server::http
