// The core on in-process workers with scripted engines: what every door's
// calls share (places, the stop, the records), and what reaches a sink.

#include "llm/tts_server/core/speech_core.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "llm/tts_server/core/call_log.h"
#include "llm/tts_server/metrics/service_metrics.h"
#include "llm/tts_server/testing/scripted_core.h"
#include "llm/tts_server/testing/scripted_engine.h"
#include "llm/tts_server/testing/speak_and_wait.h"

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
  tts::Error Words(std::vector<WordTiming>&& timings) override {
    words.insert(words.end(), timings.begin(), timings.end());
    return tts::Error();
  }
  tts::Error Mark(const std::string& name, double audio_seconds) override {
    marks.emplace_back(name, audio_seconds);
    marks_after_samples.push_back(samples.size());
    return tts::Error();
  }
  tts::Error Ended() override { return stop ? ended : tts::Error(); }

  std::vector<std::pair<std::string, double>> marks;
  std::vector<size_t> marks_after_samples;  // the samples that had come before each mark
  std::vector<int> starts;
  std::vector<WordTiming> words;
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
  void Start(int max_queue = 16, milliseconds live_idle_timeout = milliseconds(30000), int live_sessions_per_peer = 64,
             const LexiconHolder* lexicons = nullptr) {
    ASSERT_FALSE(scripted_.Start(CoreConfig{.max_text_bytes = 100,
                                            .max_queue = max_queue,
                                            .live_idle_timeout = live_idle_timeout,
                                            .max_live_sessions_per_peer = live_sessions_per_peer,
                                            .lexicons = lexicons},
                                 {&observer_, &metrics_}));
    flite_ = scripted_.flite();
    core_ = scripted_.core();
  }

  // The engine speaks every piece as 40 samples with its words timed
  // evenly, and records the pieces it was given, in order.
  void SpeakTimedWordsRecordingTheText() {
    Behaviour behaviour;
    behaviour.pieces_for_text = [this](std::string_view text) {
      std::lock_guard<std::mutex> lock(engine_mu_);
      engine_text_ += text;
      return RampPieces({40});
    };
    behaviour.words_for_text = [](std::string_view text) { return testing_support::EvenWordMarks(text, 40); };
    flite_->Set(behaviour);
  }
  std::string EngineText() {
    std::lock_guard<std::mutex> lock(engine_mu_);
    return engine_text_;
  }
  void ForgetEngineText() {
    std::lock_guard<std::mutex> lock(engine_mu_);
    engine_text_.clear();
  }

  tts::Error Speak(Door door, const SpeechRequest& request, RecordingSink& sink) {
    auto call = core_->Begin(door, door == Door::kGrpc ? "GenerateTTS" : "/v1/audio/speech", request.voice,
                             request.text.size());
    tts::Error err = testing_support::SpeakAndWait(*call, request, sink);
    call->End(err);
    return err;
  }

  RecordingObserver observer_;
  ServiceMetrics metrics_{[] { return CoreLoad{}; }};
  // Before scripted_: its workers may still speak while it goes.
  std::mutex engine_mu_;
  std::string engine_text_;  // every piece the engine was given, in order; guarded by engine_mu_
  testing_support::ScriptedCore scripted_;
  ScriptedEngine* flite_ = nullptr;
  SpeechCore* core_ = nullptr;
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

// The engine speaks the text as read in the request's mode; every word it
// times is reported at the bytes of the text as sent that it stands for,
// the words of one reading as one word.
TEST_F(SpeechCoreTest, SpeaksThePreparedTextAndTimesTheWordsAsSent) {
  Start();
  SpeakTimedWordsRecordingTheText();
  struct Case {
    std::string text;
    Normalization mode;
    std::string engine_text;
    std::vector<std::string> words;  // the reported words, equal neighbours joined
  } cases[] = {
      {"Pay $1,234.56 now.",
       Normalization::kAuto,
       "Pay one thousand two hundred thirty-four dollars and fifty-six cents now.",
       {"Pay", "$1,234.56", "now."}},
      {"Pay $1,234.56 now.", Normalization::kOff, "Pay $1,234.56 now.", {"Pay", "$1,234.56", "now."}},
      {"A **bold** move", Normalization::kAuto, "A bold move", {"A", "bold", "move"}},
      {"A **bold** move", Normalization::kOff, "A **bold** move", {"A", "**bold**", "move"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    ForgetEngineText();
    RecordingSink sink;
    SpeechRequest request{.text = test.text, .words = true, .normalization = test.mode};
    ASSERT_FALSE(Speak(Door::kHttp, request, sink));
    EXPECT_EQ(EngineText(), test.engine_text);
    std::vector<std::string> words;
    const WordTiming* previous = nullptr;
    for (const WordTiming& word : sink.words) {
      ASSERT_LE(word.text_end, test.text.size());
      EXPECT_EQ(word.word, test.text.substr(word.text_start, word.text_end - word.text_start));
      if (previous == nullptr || previous->text_start != word.text_start) words.push_back(word.word);
      if (previous != nullptr) {
        EXPECT_LE(previous->audio_end, word.audio_start);
      }
      previous = &word;
    }
    EXPECT_EQ(words, test.words);
  }
}

// SSML is spoken as its elements say: a break is silence of its length
// between the audio around it, and each mark is reached, with its audio
// time, before the audio after it; the words point into the SSML as sent.
TEST_F(SpeechCoreTest, SpeaksSsmlBreaksAsSilenceAndReachesItsMarksInTime) {
  Start();
  SpeakTimedWordsRecordingTheText();  // 40 samples a piece at 16000 Hz
  const struct {
    const char* pause;
    size_t pause_samples;
  } cases[] = {{R"(<break time="300ms"/>)", 4800}, {R"(<break strength="none"/>)", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pause);
    ForgetEngineText();
    const std::string text = std::string(R"(<speak><mark name="a"/>Hello )") + c.pause +
                             R"(<mark name="b"/> world.<mark name="c"/></speak>)";
    RecordingSink sink;
    ASSERT_FALSE(Speak(Door::kHttp, {.text = text, .words = true}, sink));
    EXPECT_EQ(EngineText(), "Helloworld.") << "the markup is not spoken";
    ASSERT_EQ(sink.samples.size(), 80 + c.pause_samples);
    const std::vector<float> middle(sink.samples.begin() + 40, sink.samples.begin() + 40 + c.pause_samples);
    EXPECT_EQ(middle, std::vector<float>(c.pause_samples, 0.0f));
    const double after_pause = static_cast<double>(40 + c.pause_samples) / 16000;
    EXPECT_EQ(sink.marks, (std::vector<std::pair<std::string, double>>{
                              {"a", 0.0}, {"b", after_pause}, {"c", after_pause + 40.0 / 16000}}));
    // Each before the audio it stands before.
    ASSERT_EQ(sink.marks_after_samples.size(), 3u);
    for (size_t m = 0; m < 3; ++m) {
      EXPECT_LE(static_cast<double>(sink.marks_after_samples[m]), sink.marks[m].second * 16000) << sink.marks[m].first;
    }
    ASSERT_EQ(sink.words.size(), 2u);
    EXPECT_EQ(sink.words[1].word, "world.");
    EXPECT_EQ(text.substr(sink.words[1].text_start, 6), "world.");
    EXPECT_DOUBLE_EQ(sink.words[1].audio_start, after_pause);
  }
  RecordingSink refused;
  const tts::Error err = Speak(Door::kHttp, {.text = R"(<speak>Hi <voice name="x">there</voice></speak>)"}, refused);
  EXPECT_EQ(err.code(), tts::StatusCode::kInvalidArgument);
  EXPECT_EQ(err.reason(), "SSML: unsupported element <voice> at line 1, column 11");
  EXPECT_TRUE(refused.starts.empty()) << "nothing is spoken";
}

// The users' lexicon applies to every call's text, the one loaded when the
// call begins: a reload is heard from the next call on.
TEST_F(SpeechCoreTest, SpeaksTheLexiconCurrentWhenEachCallBegins) {
  char dir[] = "/tmp/speech_core_lexicon.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/names.lex";
  auto write = [&](const std::string& contents) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(contents.c_str(), file);
    std::fclose(file);
  };
  write("tomato = toe mah toe\n");
  tts::Result<std::unique_ptr<LexiconHolder>> lexicons = LexiconHolder::Open({path});
  ASSERT_TRUE(lexicons.ok()) << lexicons.error().text();
  Start(16, milliseconds(30000), 64, lexicons->get());
  SpeakTimedWordsRecordingTheText();
  auto speak = [&] {
    ForgetEngineText();
    RecordingSink sink;
    EXPECT_FALSE(Speak(Door::kHttp, {.text = "A tomato.", .words = true}, sink));
    return sink.words;
  };
  const std::vector<WordTiming> words = speak();
  EXPECT_EQ(EngineText(), "A toe mah toe.");
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.back().word, "tomato.") << "the respelling's words stand for the word as sent";
  write("tomato = tuh may toe\n");
  ASSERT_FALSE((*lexicons)->Reload());
  speak();
  EXPECT_EQ(EngineText(), "A tuh may toe.");
  std::remove(path.c_str());
  rmdir(dir);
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

// A call whose last owner lets go of it on another thread, after its door
// is gone (a live call's readiness told from a worker), still ends while the
// core is there: the core goes only after it.
TEST_F(SpeechCoreTest, GoesOnlyOnceEveryCallItBeganIsGone) {
  Start();
  std::unique_ptr<SpeechCore::Call> call = core_->Begin(Door::kGrpc, "LiveSpeech", "", 0);
  std::thread last_owner([&call] {
    std::this_thread::sleep_for(milliseconds(100));
    call.reset();
  });
  scripted_.Stop();
  const std::vector<CallRecord> records = observer_.Records();
  last_owner.join();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, tts::StatusCode::kCanceled);
  EXPECT_EQ(records[0].error, "the call was dropped");
}

}  // namespace
}  // namespace tts_server
