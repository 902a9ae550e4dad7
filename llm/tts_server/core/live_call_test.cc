// Live calls on in-process workers with scripted engines, driven as a door
// drives them: events in, output taken when told it is ready; idle time
// on a clock the test moves.

#include "llm/tts_server/core/live_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "llm/tts_server/testing/manual_clock.h"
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
using testing_support::Behaviour;
using testing_support::Ramp;
using testing_support::RampPieces;
using testing_support::ScriptedEngine;

const LiveEvent kStart{.kind = LiveEvent::Kind::kStart};
const LiveEvent kFlush{.kind = LiveEvent::Kind::kFlush};
const LiveEvent kEnd{.kind = LiveEvent::Kind::kEnd};
LiveEvent Text(std::string text) { return LiveEvent{.kind = LiveEvent::Kind::kText, .text = std::move(text)}; }

// A door's side of one live call: what it was handed, and when it was told
// there is more.
class LiveDoor {
 public:
  // Opens the call; false (with `refusal` set) when it is refused.
  bool Open(SpeechCore& core, const Caller& caller) {
    std::unique_ptr<SpeechCore::Call> call = core.Begin(Door::kGrpc, "LiveSpeech", "", 0);
    tts::Result<std::shared_ptr<LiveCall>> live = LiveCall::Open(call, caller, [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ++readiness_;
      told_.notify_all();
    });
    if (!live.ok()) {
      refusal = live.error();
      call->End(refusal);
      return false;
    }
    live_ = std::move(live).value();
    return true;
  }

  void Send(const LiveEvent& event) {
    live_->Event(event);
    Take();
  }

  // Takes what there is; true once the call has ended.
  bool Take() {
    LiveOutput out = live_->Take();
    audio.insert(audio.end(), out.audio.begin(), out.audio.end());
    words.insert(words.end(), out.words.begin(), out.words.end());
    marks.insert(marks.end(), out.marks.begin(), out.marks.end());
    if (!out.ended || ended) return ended;
    ended = true;
    result = out.result;
    live_->End(result);
    return true;
  }

  // Takes whenever told, until `done` holds, the call ends or a second
  // passes; whether `done` held.
  bool TakeUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + milliseconds(1000);
    for (;;) {
      std::unique_lock<std::mutex> lock(mu_);
      const int seen = readiness_;
      lock.unlock();
      const bool over = Take();
      if (done()) return true;
      if (over) return false;
      lock.lock();
      if (!told_.wait_until(lock, until, [&] { return readiness_ != seen; })) return done();
    }
  }
  bool TakeUntilEnd() {
    return TakeUntil([this] { return ended; });
  }

  std::vector<float> audio;
  std::vector<WordTiming> words;
  std::vector<std::pair<std::string, double>> marks;
  bool ended = false;
  tts::Error result;
  tts::Error refusal;

 private:
  std::shared_ptr<LiveCall> live_;
  std::mutex mu_;
  std::condition_variable told_;
  int readiness_ = 0;  // guarded by mu_
};

// A speech call's sink that takes everything until it is stopped.
class HeldSink final : public SpeechSink {
 public:
  tts::Error Start(int) override { return tts::Error(); }
  tts::Error Audio(std::vector<float>&&) override { return tts::Error(); }
  tts::Error Ended() override {
    return stop ? tts::Error::Status(tts::StatusCode::kCanceled, "the client went away") : tts::Error();
  }
  std::atomic<bool> stop{false};
};

class LiveCallTest : public ::testing::Test {
 protected:
  tts::Error Speak(const std::string& text, HeldSink& sink) {
    auto call = core_->Begin(tts_server::Door::kHttp, "/v1/audio/speech", "", text.size());
    tts::Error err =
        testing_support::SpeakAndWait(*call, {text, "", std::nullopt, Caller{.connection = "o", .peer = "o"}}, sink);
    call->End(err);
    return err;
  }

  void Start(int max_queue, milliseconds live_idle_timeout, int live_sessions_per_peer = 64) {
    ASSERT_FALSE(scripted_.Start(CoreConfig{.max_text_bytes = 100,
                                            .max_queue = max_queue,
                                            .live_idle_timeout = live_idle_timeout,
                                            .max_live_sessions_per_peer = live_sessions_per_peer},
                                 {}, clock_));
    flite_ = scripted_.flite();
    core_ = scripted_.core();
  }

  // The engine speaks each piece as 30 samples, its words timed evenly,
  // and records the pieces it was given, in order.
  void SpeakThirtySamplesAPieceRecordingThem() {
    Behaviour behaviour;
    behaviour.pieces_for_text = [this](std::string_view text) {
      std::lock_guard<std::mutex> lock(engine_mu_);
      engine_pieces_.emplace_back(text);
      return RampPieces({30});
    };
    behaviour.words_for_text = [](std::string_view text) { return testing_support::EvenWordMarks(text, 30); };
    flite_->Set(behaviour);
  }
  std::vector<std::string> EnginePieces() {
    std::lock_guard<std::mutex> lock(engine_mu_);
    return engine_pieces_;
  }
  void ForgetEnginePieces() {
    std::lock_guard<std::mutex> lock(engine_mu_);
    engine_pieces_.clear();
  }

  testing::ManualClock clock_;
  // Before scripted_: its workers may still speak while it goes.
  std::mutex engine_mu_;
  std::vector<std::string> engine_pieces_;  // guarded by engine_mu_
  testing_support::ScriptedCore scripted_;
  ScriptedEngine* flite_ = nullptr;
  SpeechCore* core_ = nullptr;
};

// Only text keeps a live call from its idle timeout, counted from the
// opening, then from the last text: flushes and empty pieces (a heartbeat)
// do not, however often they come. The clock is the test's: the timeout is
// a timer, and no time passes but the test's.
TEST_F(LiveCallTest, OnlyTextKeepsItFromItsIdleTimeout) {
  Start(16, milliseconds(150));
  struct Step {
    LiveEvent event;
    milliseconds then;  // the clock moves on this much after it
  };
  struct Case {
    const char* name;
    std::vector<Step> script;
    bool times_out;
  };
  const milliseconds beat(50);
  const Case cases[] = {
      {"nothing after the opening", {{LiveEvent{}, milliseconds(150)}}, true},
      {"nothing after the start", {{kStart, milliseconds(149)}, {LiveEvent{}, milliseconds(1)}}, true},
      {"a heartbeat of flushes",
       {{kStart, beat}, {Text("on "), beat}, {kFlush, beat}, {kFlush, beat}, {kFlush, beat}},
       true},
      {"a heartbeat of empty text",
       {{kStart, beat}, {Text("on "), beat}, {Text(""), beat}, {Text(""), beat}, {Text(""), beat}},
       true},
      {"text coming, then its end",
       {{kStart, beat},
        {Text("on "), beat},
        {Text("on "), beat},
        {Text("on "), beat},
        {Text("on "), beat},
        {kEnd, milliseconds(500)}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveDoor door;
    ASSERT_TRUE(door.Open(*core_, Caller{}));
    for (const Step& step : c.script) {
      door.Send(step.event);
      clock_.Advance(step.then);
    }
    ASSERT_TRUE(door.TakeUntilEnd());
    if (c.times_out) {
      EXPECT_EQ(door.result.code(), tts::StatusCode::kDeadlineExceeded) << door.result.text();
      EXPECT_EQ(door.result.reason(), "the client sent no text for 0.15 s");
    } else {
      EXPECT_FALSE(door.result) << door.result.text();
      EXPECT_FALSE(door.audio.empty());
    }
  }
  EXPECT_EQ(clock_.armed(), 0u);  // an ended call leaves no timer
}

// A live session holds a place only while it has text to speak: idle
// sessions, however many, leave the places to others; a session takes one
// for its clause and leaves it once the clause is spoken; a clause that
// finds every place taken ends its session. Idle sessions are bounded per
// address instead.
TEST_F(LiveCallTest, HoldsAPlaceOnlyWhileItHasTextToSpeak) {
  Start(/*max_queue=*/0, milliseconds(30000), /*live_sessions_per_peer=*/3);
  const Caller caller{.connection = "c", .peer = "p"};
  std::vector<std::unique_ptr<LiveDoor>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(std::make_unique<LiveDoor>());
    ASSERT_TRUE(sessions.back()->Open(*core_, caller));
    sessions.back()->Send(kStart);
  }
  EXPECT_EQ(core_->live_sessions().open(), 3);

  // Beyond the address's share: refused at once.
  LiveDoor beyond;
  EXPECT_FALSE(beyond.Open(*core_, caller));
  EXPECT_EQ(beyond.refusal.code(), tts::StatusCode::kResourceExhausted) << beyond.refusal.text();

  // Three idle sessions, one place: another call still has it.
  HeldSink other;
  EXPECT_FALSE(Speak("Hi.", other));

  // A session with a clause speaks it, then leaves the place.
  sessions[0]->Send(Text("Hello there. "));
  sessions[0]->Send(kFlush);
  ASSERT_TRUE(sessions[0]->TakeUntil([&] { return !sessions[0]->audio.empty(); }));
  ASSERT_TRUE(sessions[0]->TakeUntil([&] { return core_->gate().admitted() == 0; }));
  EXPECT_FALSE(Speak("Hi.", other));

  // The place taken by another call: a session's clause is refused at once.
  flite_->Set({.pieces = {Ramp(160)}, .pause = milliseconds(5), .endless = true});
  HeldSink holder;
  const int started = flite_->started();
  std::thread held([&] { Speak("Hold.", holder); });
  ASSERT_TRUE(flite_->WaitForStarts(started + 1));
  sessions[1]->Send(Text("Too late. "));
  sessions[1]->Send(kFlush);
  ASSERT_TRUE(sessions[1]->ended);
  EXPECT_EQ(sessions[1]->result.code(), tts::StatusCode::kResourceExhausted) << sessions[1]->result.text();
  EXPECT_TRUE(sessions[1]->audio.empty());
  holder.stop = true;
  held.join();
  flite_->Set({.pieces = RampPieces({3, 5})});

  for (int i : {0, 2}) {
    sessions[i]->Send(Text("Bye. "));
    sessions[i]->Send(kEnd);
    ASSERT_TRUE(sessions[i]->TakeUntilEnd());
    EXPECT_FALSE(sessions[i]->result) << sessions[i]->result.text();
  }
  sessions.clear();
  EXPECT_EQ(core_->live_sessions().open(), 0);
  EXPECT_EQ(core_->gate().admitted(), 0);
}

}  // namespace
}  // namespace tts_server

namespace tts_server {
namespace {

// A construct split across text messages is spoken as if it came whole, and
// the words are reported at the bytes of the text as sent; with
// normalization off, the text is spoken as sent.
TEST_F(LiveCallTest, ReadsTextSplitAnywhereAsTheWholeText) {
  Start(16, milliseconds(0));
  SpeakThirtySamplesAPieceRecordingThem();
  const std::string text = "A **bold** price: $1,234. Then *more* text";
  struct Case {
    Normalization mode;
    std::vector<std::string> pieces;
    std::vector<std::string> engine_pieces;
  } cases[] = {
      {Normalization::kAuto,
       {text},
       {"A bold price:", "one thousand two hundred thirty-four dollars.", "Then more text"}},
      {Normalization::kAuto,
       {"A **bo", "ld** price: $1,2", "34. Then *mo", "re* text"},
       {"A bold price:", "one thousand two hundred thirty-four dollars.", "Then more text"}},
      {Normalization::kOff,
       {"A **bo", "ld** price: $1,2", "34. Then *mo", "re* text"},
       {"A **bold** price:", "$1,234.", "Then *more* text"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::Message() << test.pieces.size() << " pieces, auto " << (test.mode == Normalization::kAuto));
    ForgetEnginePieces();
    LiveDoor door;
    ASSERT_TRUE(door.Open(*core_, Caller{.connection = "a", .peer = "a"}));
    door.Send(LiveEvent{.kind = LiveEvent::Kind::kStart, .normalization = test.mode});
    for (const std::string& piece : test.pieces) door.Send(Text(piece));
    door.Send(kEnd);
    ASSERT_TRUE(door.TakeUntilEnd());
    EXPECT_FALSE(door.result) << door.result.text();
    EXPECT_EQ(EnginePieces(), test.engine_pieces);
    std::vector<std::string> words;
    for (const WordTiming& word : door.words) {
      ASSERT_LE(word.text_end, text.size());
      EXPECT_EQ(word.word, text.substr(word.text_start, word.text_end - word.text_start));
      if (words.empty() || words.back() != word.word) words.push_back(word.word);
    }
    const std::vector<std::string> expected =
        test.mode == Normalization::kAuto
            // "dollars." is the last of the reading and the full stop after it
            ? std::vector<std::string>{"A", "bold", "price:", "$1,234", "$1,234.", "Then", "more", "text"}
            : std::vector<std::string>{"A", "**bold**", "price:", "$1,234.", "Then", "*more*", "text"};
    EXPECT_EQ(words, expected);
  }
}

// A text that starts with <speak is an SSML document, spoken once its
// </speak> has come however it was split (a flush does not speak half of
// it), its words at their bytes of the text as sent; what follows is read
// afresh.
TEST_F(LiveCallTest, SpeaksAnSsmlDocumentOnceWholeHoweverItIsSplit) {
  Start(16, milliseconds(0));
  SpeakThirtySamplesAPieceRecordingThem();
  const std::string text = R"(  <speak>Hi <break time="10ms"/><mark name="m"/>there.</speak> Then **plain**.)";
  const size_t doc_end = text.find("</speak>") + 8;
  // kFlushHere stands for a flush between the pieces.
  const std::string kFlushHere = "(flush)";
  const std::vector<std::vector<std::string>> splits = {
      {text},
      {"  <", kFlushHere, "spe", "ak>Hi <break time=\"10ms\"/><mark na", "me=\"m\"/>there.</spe", "ak> Then **pla",
       "in**."},
      {text.substr(0, 20), kFlushHere, text.substr(20, doc_end - 21), kFlushHere, text.substr(doc_end - 1)},
  };
  for (const auto& split : splits) {
    SCOPED_TRACE(::testing::PrintToString(split));
    ForgetEnginePieces();
    LiveDoor door;
    ASSERT_TRUE(door.Open(*core_, Caller{.connection = "a", .peer = "a"}));
    door.Send(kStart);
    for (const std::string& piece : split) door.Send(piece == kFlushHere ? kFlush : Text(piece));
    door.Send(kEnd);
    ASSERT_TRUE(door.TakeUntilEnd());
    EXPECT_FALSE(door.result) << door.result.text();
    EXPECT_EQ(EnginePieces(), (std::vector<std::string>{"Hi", "there.", "Then plain."}));
    ASSERT_EQ(door.audio.size(), 30u + 160 + 30 + 30) << "a 10 ms pause at 16 kHz between the words";
    EXPECT_EQ(std::vector<float>(door.audio.begin() + 30, door.audio.begin() + 190), std::vector<float>(160, 0.0f));
    EXPECT_EQ(door.marks, (std::vector<std::pair<std::string, double>>{{"m", 190.0 / 16000}}));
    std::vector<std::string> words;
    for (const WordTiming& word : door.words) {
      ASSERT_LE(word.text_end, text.size());
      EXPECT_EQ(word.word, text.substr(word.text_start, word.text_end - word.text_start));
      words.push_back(word.word);
    }
    // "plain." is the word and the full stop after the markup.
    EXPECT_EQ(words, (std::vector<std::string>{"Hi", "there.", "Then", "plain**."}));
  }
  // Bad SSML ends the call at its </speak>, or at the end when never closed.
  const struct {
    std::vector<std::string> pieces;
    const char* refusal;
  } refused[] = {
      {{"<speak>Hi <voice>x</voice>", "</speak> more"}, "SSML: unsupported element <voice> at line 1, column 11"},
      {{"<speak>never closed"}, "SSML: "},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.pieces.front());
    LiveDoor door;
    ASSERT_TRUE(door.Open(*core_, Caller{.connection = "b", .peer = "b"}));
    door.Send(kStart);
    for (const std::string& piece : c.pieces) door.Send(Text(piece));
    if (!door.ended) door.Send(kEnd);
    ASSERT_TRUE(door.TakeUntilEnd());
    EXPECT_EQ(door.result.code(), tts::StatusCode::kInvalidArgument) << door.result.text();
    EXPECT_TRUE(door.result.reason().starts_with(c.refusal)) << door.result.reason();
    EXPECT_TRUE(door.audio.empty());
  }
}

}  // namespace
}  // namespace tts_server
