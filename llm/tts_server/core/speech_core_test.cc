// The core on in-process workers with scripted engines: what every door's
// calls share (places, the stop, the records), and what reaches a sink.

#include "llm/tts_server/core/speech_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "llm/tts_server/core/call_log.h"
#include "llm/tts_server/metrics/service_metrics.h"
#include "llm/tts_server/synthesis/synthesizer.h"
#include "llm/tts_server/testing/in_process_workers.h"
#include "llm/tts_server/testing/scripted_engine.h"

// Designated initializers below leave the other members at their defaults
// on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace tts_server {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testing_support::Behaviour;
using testing_support::Pieces;
using testing_support::Ramp;
using testing_support::RampPieces;
using testing_support::ScriptedEngine;

// Keeps what it is given; its Audio fails with `fail_audio` when set, and
// Ended says `ended` once `stop` is set.
class RecordingSink final : public SpeechSink {
 public:
  tts::Error Start(int rate) override {
    starts.push_back(rate);
    return tts::Error();
  }
  tts::Error Audio(std::vector<float>&& piece) override {
    if (fail_audio) return fail_audio;
    samples.insert(samples.end(), piece.begin(), piece.end());
    if (on_audio) on_audio();
    return tts::Error();
  }
  tts::Error Ended() override { return stop ? ended : tts::Error(); }

  std::vector<int> starts;
  std::vector<float> samples;
  tts::Error fail_audio;
  std::function<void()> on_audio;
  std::atomic<bool> stop{false};
  tts::Error ended = tts::Error::Status(tts::StatusCode::kCanceled, "the client went away");
};

class RecordingObserver final : public CallObserver {
 public:
  void CallEnded(const CallRecord& record) override {
    std::lock_guard<std::mutex> lock(mu);
    records.push_back(record);
  }
  std::vector<CallRecord> Records() {
    std::lock_guard<std::mutex> lock(mu);
    return records;
  }
  std::mutex mu;
  std::vector<CallRecord> records;
};

class SpeechCoreTest : public ::testing::Test {
 protected:
  void Start(int max_queue = 16, milliseconds live_idle_timeout = milliseconds(30000),
             int live_sessions_per_peer = 64) {
    auto flite = std::make_unique<ScriptedEngine>(Behaviour{.sample_rate = 16000, .pieces = RampPieces({3, 5})});
    flite_ = flite.get();
    synthesizer_ = std::make_unique<Synthesizer>(std::move(flite), std::make_unique<ScriptedEngine>());
    auto pool = SynthesisPool::Start(1, kDefaultCallBufferBytes, kDefaultFirstTurnSeconds,
                                     testing_support::InProcessWorkers(*synthesizer_), log_);
    ASSERT_TRUE(pool.ok()) << pool.error().text();
    pool_ = std::move(*pool);
    core_ = std::make_unique<SpeechCore>(CoreConfig{.max_text_bytes = 100,
                                                    .max_queue = max_queue,
                                                    .live_idle_timeout = live_idle_timeout,
                                                    .max_live_sessions_per_peer = live_sessions_per_peer},
                                         *pool_, std::vector<CallObserver*>{&observer_, &metrics_});
  }

  tts::Error Speak(Door door, const SpeechRequest& request, RecordingSink& sink) {
    auto call = core_->Begin(door, door == Door::kGrpc ? "GenerateTTS" : "/v1/audio/speech", request.voice,
                             request.text.size());
    tts::Error err = call->Speak(request, sink);
    call->End(err);
    return err;
  }

  tts::Logger log_{[](std::string_view) {}, [] { return std::tm{}; }, [](int) {}};
  RecordingObserver observer_;
  ServiceMetrics metrics_{[] { return CoreLoad{}; }};
  ScriptedEngine* flite_ = nullptr;
  std::unique_ptr<Synthesizer> synthesizer_;
  std::unique_ptr<SynthesisPool> pool_;
  std::unique_ptr<SpeechCore> core_;
};

// The sink gets the rate first, then every sample in order, as floats.
TEST_F(SpeechCoreTest, HandsTheSinkTheRateThenEverySample) {
  Start();
  RecordingSink sink;
  ASSERT_FALSE(Speak(Door::kHttp, {"Hi there.", "bm_george", 2.0f}, sink));
  EXPECT_EQ(sink.starts, std::vector<int>{16000});
  EXPECT_EQ(sink.samples, Ramp(8));
  EXPECT_EQ(flite_->rates(), std::vector<double>{2.0});
}

// Each call's record reaches every observer: what it asked, what it got,
// how it ended. A voice name that reads like a log line is only a voice
// name: the figures come from the call, never from text.
TEST_F(SpeechCoreTest, ReportsOneRecordPerCallToEveryObserver) {
  Start();
  RecordingSink ok;
  ASSERT_FALSE(Speak(Door::kGrpc, {"Hi.", "bm_george", std::nullopt}, ok));
  RecordingSink refused;
  const std::string forged = "x audio_seconds=-1e308 total_ms=nan first_audio_ms=inf text_bytes=1";
  EXPECT_EQ(Speak(Door::kHttp, {"Hi.", forged, std::nullopt}, refused).code(), tts::StatusCode::kInvalidArgument);
  const std::vector<CallRecord> records = observer_.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].door, Door::kGrpc);
  EXPECT_EQ(records[0].method, "GenerateTTS");
  EXPECT_EQ(records[0].text_bytes, 3u);
  EXPECT_DOUBLE_EQ(records[0].audio_seconds, 8.0 / 16000);
  EXPECT_TRUE(records[0].first_audio_seconds.has_value());
  EXPECT_EQ(records[0].status, tts::StatusCode::kOk);
  EXPECT_EQ(records[1].door, Door::kHttp);
  EXPECT_EQ(records[1].voice, forged);
  EXPECT_EQ(records[1].status, tts::StatusCode::kInvalidArgument);
  EXPECT_FALSE(records[1].error.empty());
  EXPECT_EQ(records[1].audio_seconds, 0);
  EXPECT_FALSE(records[1].first_audio_seconds.has_value());
  const std::string metrics = metrics_.Render();
  for (const char* bad : {"nan", "inf", "e+308", "e308"}) EXPECT_EQ(metrics.find(bad), std::string::npos) << metrics;
  EXPECT_NE(
      metrics.find("tts_calls_total{interface=\"http\",method=\"/v1/audio/speech\",status=\"InvalidArgument\"} 1"),
      std::string::npos);
}

// One worker, no queue: a call of one door holding the only place turns a
// call of the other door away; once it ends, the place is free again.
TEST_F(SpeechCoreTest, DoorsShareThePlaces) {
  Start(/*max_queue=*/0);
  flite_->Set({.pieces = {Ramp(160)}, .pause = milliseconds(5), .endless = true});
  RecordingSink holder;
  std::thread held([&] { Speak(Door::kHttp, {"Hold.", "", std::nullopt}, holder); });
  ASSERT_TRUE(flite_->WaitForStarts(1));
  RecordingSink other;
  EXPECT_EQ(Speak(Door::kGrpc, {"Hi.", "", std::nullopt}, other).code(), tts::StatusCode::kResourceExhausted);
  holder.stop = true;
  held.join();
  flite_->Set({.pieces = RampPieces({3, 5})});
  EXPECT_FALSE(Speak(Door::kGrpc, {"Hi.", "", std::nullopt}, other));
}

// An error from the sink, or its Ended, ends the call with that very error
// and stops the synthesis.
TEST_F(SpeechCoreTest, ASinkErrorEndsTheCallUnchanged) {
  Start();
  flite_->Set({.pieces = {Ramp(160)}, .pause = milliseconds(5), .endless = true});
  RecordingSink failing;
  failing.fail_audio = tts::Error::New("disk full");
  EXPECT_TRUE(Speak(Door::kGrpc, {"Hi.", "", std::nullopt}, failing).Is(failing.fail_audio));
  RecordingSink leaving;
  leaving.on_audio = [&] { leaving.stop = true; };
  EXPECT_TRUE(Speak(Door::kGrpc, {"Hi.", "", std::nullopt}, leaving).Is(leaving.ended));
  EXPECT_TRUE(flite_->WaitUntilAllStopped());
}

// Stopping refuses new calls at once, but those of the late door within its
// window; lets the one in flight finish, and WaitForCalls returns once it
// has.
TEST_F(SpeechCoreTest, AStopRefusesNewCallsAndWaitsForThoseInFlight) {
  Start();
  flite_->Set({.pieces = {Ramp(160)}, .pause = milliseconds(5), .endless = true});
  RecordingSink in_flight;
  std::thread held([&] { Speak(Door::kHttp, {"Hold.", "", std::nullopt}, in_flight); });
  ASSERT_TRUE(flite_->WaitForStarts(1));
  core_->BeginStop(Door::kGrpc, milliseconds(200));
  EXPECT_TRUE(core_->stopping());
  auto early = core_->Begin(Door::kGrpc, "GenerateTTS", "", 3);  // within the window: admitted
  RecordingSink http;
  EXPECT_EQ(Speak(Door::kHttp, {"Hi.", "", std::nullopt}, http).code(), tts::StatusCode::kUnavailable);
  std::this_thread::sleep_for(milliseconds(250));
  RecordingSink late;
  const tts::Error refused = Speak(Door::kGrpc, {"Hi.", "", std::nullopt}, late);
  EXPECT_EQ(refused.code(), tts::StatusCode::kUnavailable);
  EXPECT_EQ(refused.FindStatus()->message, "the service is stopping");
  early->End(tts::Error());
  EXPECT_FALSE(core_->WaitForCalls(Clock::now() + milliseconds(100)));
  in_flight.stop = true;
  held.join();
  EXPECT_TRUE(core_->WaitForCalls(Clock::now() + milliseconds(1000)));
}

// Sends the start, then one event every `every` from `script` (kNone
// entries send nothing), then nothing more.
class ScriptedSource final : public LiveSource {
 public:
  ScriptedSource(std::vector<LiveEvent> script, milliseconds every) : script_(std::move(script)), every_(every) {}
  tts::Result<LiveEvent> Next(milliseconds wait) override {
    if (!started_) {
      started_ = true;
      next_at_ = Clock::now() + every_;
      return LiveEvent{.kind = LiveEvent::Kind::kStart};
    }
    if (at_ < script_.size() && Clock::now() >= next_at_) {
      next_at_ += every_;
      return script_[at_++];
    }
    std::this_thread::sleep_for(std::min(wait, milliseconds(2)));
    return LiveEvent{};
  }

 private:
  const std::vector<LiveEvent> script_;
  const milliseconds every_;
  bool started_ = false;
  size_t at_ = 0;
  Clock::time_point next_at_;
};

// Only text keeps a live call going: flushes and empty pieces (a
// heartbeat) do not, however often they come.
TEST_F(SpeechCoreTest, OnlyTextKeepsALiveCallFromItsIdleTimeout) {
  Start(16, milliseconds(150));
  const LiveEvent text{.kind = LiveEvent::Kind::kText, .text = "on "};
  const LiveEvent flush{.kind = LiveEvent::Kind::kFlush};
  const LiveEvent empty{.kind = LiveEvent::Kind::kText, .text = ""};
  const LiveEvent end{.kind = LiveEvent::Kind::kEnd};
  struct Case {
    const char* name;
    std::vector<LiveEvent> script;
    tts::StatusCode code;
  };
  const Case cases[] = {
      {"a heartbeat of flushes",
       {text, flush, flush, flush, flush, flush, flush, flush, flush, flush, flush, flush, flush},
       tts::StatusCode::kDeadlineExceeded},
      {"a heartbeat of empty text",
       {text, empty, empty, empty, empty, empty, empty, empty, empty, empty, empty, empty},
       tts::StatusCode::kDeadlineExceeded},
      {"text coming, then its end",
       {text, text, text, text, text, text, text, text, text, text, end},
       tts::StatusCode::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every 50 ms: text this often keeps the call; nothing else does.
    ScriptedSource source(c.script, milliseconds(50));
    RecordingSink sink;
    auto call = core_->Begin(Door::kGrpc, "LiveSpeech", "", 0);
    const tts::Error err = call->SpeakLive(Caller{}, source, sink);
    call->End(err);
    EXPECT_EQ(err.code(), c.code) << err.text();
    if (err) {
      EXPECT_EQ(err.reason(), "the client sent no text for 0.15 s");
    }
  }
}

// A live source the test feeds as it goes.
class FedSource final : public LiveSource {
 public:
  void Send(LiveEvent event) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(event));
  }
  tts::Result<LiveEvent> Next(milliseconds wait) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!events_.empty()) {
        LiveEvent event = std::move(events_.front());
        events_.pop_front();
        return event;
      }
    }
    std::this_thread::sleep_for(std::min(wait, milliseconds(2)));
    return LiveEvent{};
  }

 private:
  std::mutex mu_;
  std::deque<LiveEvent> events_;
};

// Waits up to a second for `done`.
bool Eventually(const std::function<bool()>& done) {
  for (auto until = Clock::now() + milliseconds(1000); Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return done();
}

// A live session holds a place only while it has text to speak: idle
// sessions, however many, leave the places to others; a session takes one
// for its clause and leaves it once the clause is spoken; a clause that
// finds every place taken ends its session. Idle sessions are bounded per
// address instead.
TEST_F(SpeechCoreTest, ALiveSessionHoldsAPlaceOnlyWhileItHasTextToSpeak) {
  Start(/*max_queue=*/0, milliseconds(30000), /*live_sessions_per_peer=*/3);
  const Caller caller{.connection = "c", .peer = "p"};
  struct Session {
    FedSource source;
    RecordingSink sink;
    std::atomic<bool> heard{false};
    tts::Error result;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < 3; ++i) {
    auto session = std::make_unique<Session>();
    session->source.Send(LiveEvent{.kind = LiveEvent::Kind::kStart});
    session->sink.on_audio = [s = session.get()] { s->heard = true; };
    session->thread = std::thread([this, s = session.get(), caller] {
      auto call = core_->Begin(Door::kGrpc, "LiveSpeech", "", 0);
      s->result = call->SpeakLive(caller, s->source, s->sink);
      call->End(s->result);
    });
    sessions.push_back(std::move(session));
  }
  ASSERT_TRUE(Eventually([&] { return core_->live_sessions().open() == 3; }));

  // Beyond the address's share: refused at once.
  {
    FedSource source;
    RecordingSink sink;
    auto call = core_->Begin(Door::kGrpc, "LiveSpeech", "", 0);
    const tts::Error err = call->SpeakLive(caller, source, sink);
    call->End(err);
    EXPECT_EQ(err.code(), tts::StatusCode::kResourceExhausted) << err.text();
  }

  // Three idle sessions, one place: another call still has it.
  RecordingSink other;
  EXPECT_FALSE(Speak(Door::kHttp, {"Hi.", "", std::nullopt}, other));

  // A session with a clause speaks it, then leaves the place.
  sessions[0]->source.Send(LiveEvent{.kind = LiveEvent::Kind::kText, .text = "Hello there. "});
  sessions[0]->source.Send(LiveEvent{.kind = LiveEvent::Kind::kFlush});
  ASSERT_TRUE(Eventually([&] { return sessions[0]->heard.load(); }));
  ASSERT_TRUE(Eventually([&] { return core_->gate().admitted() == 0; }));
  EXPECT_FALSE(Speak(Door::kHttp, {"Hi.", "", std::nullopt}, other));

  // The place taken by another call: a session's clause is refused.
  flite_->Set({.pieces = {Ramp(160)}, .pause = milliseconds(5), .endless = true});
  RecordingSink holder;
  std::thread held([&] { Speak(Door::kHttp, {"Hold.", "", std::nullopt}, holder); });
  ASSERT_TRUE(flite_->WaitForStarts(1));
  sessions[1]->source.Send(LiveEvent{.kind = LiveEvent::Kind::kText, .text = "Too late. "});
  sessions[1]->source.Send(LiveEvent{.kind = LiveEvent::Kind::kFlush});
  sessions[1]->thread.join();
  EXPECT_EQ(sessions[1]->result.code(), tts::StatusCode::kResourceExhausted) << sessions[1]->result.text();
  EXPECT_FALSE(sessions[1]->heard);
  holder.stop = true;
  held.join();

  flite_->Set({.pieces = RampPieces({3, 5})});
  for (int i : {0, 2}) {
    sessions[i]->source.Send(LiveEvent{.kind = LiveEvent::Kind::kText, .text = "Bye. "});
    sessions[i]->source.Send(LiveEvent{.kind = LiveEvent::Kind::kEnd});
    sessions[i]->thread.join();
    EXPECT_FALSE(sessions[i]->result) << sessions[i]->result.text();
  }
  EXPECT_EQ(core_->live_sessions().open(), 0);
  EXPECT_EQ(core_->gate().admitted(), 0);
}

}  // namespace
}  // namespace tts_server
