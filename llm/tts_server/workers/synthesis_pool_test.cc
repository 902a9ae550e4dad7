// The pool's turns with scripted workers: the order in which jobs reach the
// workers, a full buffer giving its worker up, a stopped worker replaced.

#include "llm/tts_server/workers/synthesis_pool.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "llm/tts_server/synthesis/speech_engine.h"

// Designated initializers below leave the other members at their defaults
// on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace tts_server {
namespace {

using std::chrono::milliseconds;

// What the scripted workers did, shared by all of them. Thread-safe.
struct Script {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> jobs;  // texts, in the order the jobs started
  bool hold = false;              // jobs wait while set
  size_t allowed = SIZE_MAX;      // jobs from this one on wait
  int workers_made = 0;
  std::vector<bool> interrupted;      // of the "until interrupted" jobs, in order
  std::vector<SynthesisJob> details;  // every job, in order

  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
    allowed = SIZE_MAX;
    changed.notify_all();
  }
  std::vector<std::string> Jobs() {
    std::lock_guard<std::mutex> lock(mu);
    return jobs;
  }
  bool WaitForJobs(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, milliseconds(5000), [&] { return jobs.size() >= n; });
  }
};

// Speaks a job's text as audio at 16000 Hz, each four bytes of it one sample
// and one word, a turn's part of it only. A job "die" stops the worker as a
// crashed process would.
class ScriptedWorker final : public SynthesisWorker {
 public:
  ScriptedWorker(Script& script, int pid) : script_(script), pid_(pid) {}

  tts::Result<JobEnd> Run(const SynthesisJob& job, JobSink& sink) override {
    const size_t from = std::min<size_t>(job.skip_samples * 4, job.text.size());
    const size_t limit = job.turn_seconds > 0 ? static_cast<size_t>(job.turn_seconds * 16000) * 4 : job.text.size();
    const std::string turn = job.text.substr(from, limit);
    {
      std::unique_lock<std::mutex> lock(script_.mu);
      script_.jobs.push_back(turn);
      script_.details.push_back(job);
      const size_t index = script_.jobs.size() - 1;
      script_.changed.notify_all();
      script_.changed.wait(lock, [&] { return !script_.hold && index < script_.allowed; });
    }
    if (job.text == "until interrupted") {
      // A long piece: it ends only when the pool asks.
      pollfd interrupt{sink.interrupt_fd(), POLLIN, 0};
      const bool asked = poll(&interrupt, 1, 5000) == 1;
      std::lock_guard<std::mutex> lock(script_.mu);
      script_.interrupted.push_back(asked);
      script_.changed.notify_all();
      return JobEnd::kSpoken;
    }
    if (job.text == "die") {
      usable_ = false;
      return tts::Error::Status(tts::StatusCode::kInternal, "synthesis worker stopped: signal: killed");
    }
    sink.Start(16000);
    if (job.pause_seconds > 0) {
      sink.Audio(std::vector<float>(static_cast<size_t>(job.pause_seconds * 16000 + 0.5), 0.0f));
      return JobEnd::kSpoken;
    }
    std::vector<WordMark> words;
    for (size_t sample = from / 4; sample < (from + turn.size()) / 4; ++sample) {
      words.push_back({sample * 4, sample * 4 + 4, sample, sample + 1});
    }
    if (!words.empty()) sink.Words(std::move(words));
    sink.Audio(FloatsFromLittleEndianBytes(turn));
    return turn.size() == limit && job.turn_seconds > 0 ? JobEnd::kCut : JobEnd::kSpoken;
  }
  bool usable() const override { return usable_; }
  int pid() const override { return pid_; }

 private:
  Script& script_;
  const int pid_;
  bool usable_ = true;
};

WorkerFactory ScriptedWorkers(Script& script) {
  return [&script]() -> tts::Result<std::unique_ptr<SynthesisWorker>> {
    std::lock_guard<std::mutex> lock(script.mu);
    return std::unique_ptr<SynthesisWorker>(new ScriptedWorker(script, 100 + script.workers_made++));
  };
}

// Turns by owner alone: these calls' audio is a few samples, so that every
// one of them would be about to run out.
constexpr milliseconds kByOwnerOnly(0);

tts::Logger& QuietLog() {
  static tts::Logger log([](std::string_view) {}, [] { return std::tm{}; }, [](int) { std::abort(); });
  return log;
}

// Takes everything a call gives until it ends; its audio, or its error text.
std::string Drain(SynthesisPool::Call& call) {
  std::string audio;
  for (int i = 0; i < 500; ++i) {
    SynthesisPool::Call::Progress p = call.Take(std::nullopt, milliseconds(10));
    if (p.error) return "error: " + p.error.text();
    audio += LittleEndianFloatBytes(p.samples);
    if (p.ended) return audio;
  }
  return "did not end";
}

TEST(SynthesisPool, CallsTakeTurnsPieceByPiece) {
  Script script;
  script.hold = true;  // the first job holds the only worker until all have arrived
  auto pool = SynthesisPool::Start(1, 1 << 20, 0, ScriptedWorkers(script), QuietLog(), kByOwnerOnly);
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto a = (*pool)->Begin("bm_george", {"a1__", "a2__", "a3__"}, 1);
  ASSERT_TRUE(script.WaitForJobs(1));
  auto b = (*pool)->Begin("bm_george", {"b1__", "b2__", "b3__"}, 1);
  auto c = (*pool)->Begin("bm_george", {"c1__"}, 1);
  EXPECT_EQ((*pool)->calls_waiting(), 2);
  EXPECT_EQ((*pool)->workers_busy(), 1);
  script.Release();
  EXPECT_EQ(Drain(*a), "a1__a2__a3__");
  EXPECT_EQ(Drain(*b), "b1__b2__b3__");
  EXPECT_EQ(Drain(*c), "c1__");
  EXPECT_EQ((*pool)->workers_busy(), 0);
  // The short call's one piece comes right after the first piece of each
  // call ahead of it, not after all of theirs.
  EXPECT_EQ(script.Jobs(), (std::vector<std::string>{"a1__", "b1__", "c1__", "a2__", "b2__", "a3__", "b3__"}));
}

// A new call's first turn goes ahead of the calls waiting for a later turn:
// its first audio waits for the turn running, not for a queue of pieces of
// calls that are already speaking.
TEST(SynthesisPool, AFirstTurnGoesAheadOfLaterTurns) {
  Script script;
  script.hold = true;  // a1 waits until b has come
  script.allowed = 1;  // the second job waits at the worker
  auto pool = SynthesisPool::Start(1, 1 << 20, 0, ScriptedWorkers(script), QuietLog(), kByOwnerOnly);
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto a = (*pool)->Begin("bm_george", {"a1__", "a2__"}, 1);
  ASSERT_TRUE(script.WaitForJobs(1));
  auto b = (*pool)->Begin("bm_george", {"b1__", "b2__"}, 1);
  {
    std::lock_guard<std::mutex> lock(script.mu);
    script.hold = false;
    script.changed.notify_all();
  }
  // a1 is spoken, b1 holds the worker, a waits for its second turn.
  ASSERT_TRUE(script.WaitForJobs(2));
  auto c = (*pool)->Begin("bm_george", {"c1__"}, 1);
  auto d = (*pool)->Begin("bm_george", {"d1__"}, 1);
  script.Release();
  EXPECT_EQ(Drain(*a), "a1__a2__");
  EXPECT_EQ(Drain(*b), "b1__b2__");
  EXPECT_EQ(Drain(*c), "c1__");
  EXPECT_EQ(Drain(*d), "d1__");
  EXPECT_EQ(script.Jobs(), (std::vector<std::string>{"a1__", "b1__", "c1__", "d1__", "a2__", "b2__"}));
}

// A live call's pieces are spoken as they come; it takes no turn while it
// waits for text, and ends once its text has ended and all is spoken.
TEST(SynthesisPool, ALiveCallSpeaksPiecesAsTheyComeAndEndsWithItsText) {
  Script script;
  auto pool = SynthesisPool::Start(1, 1 << 20, 0, ScriptedWorkers(script), QuietLog());
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto live = (*pool)->BeginLive("bm_george", 1);
  SynthesisPool::Call::Progress nothing = live->Take(std::nullopt, milliseconds(50));
  EXPECT_TRUE(nothing.samples.empty());
  EXPECT_FALSE(nothing.ended);
  EXPECT_EQ((*pool)->calls_waiting(), 0);
  live->AddPiece("one_", 0);
  std::string audio;
  for (int i = 0; i < 100 && audio.size() < 4; ++i)
    audio += LittleEndianFloatBytes(live->Take(std::nullopt, milliseconds(10)).samples);
  EXPECT_EQ(audio, "one_");
  // While it waits for text, another call is served.
  auto other = (*pool)->Begin("bm_george", {"oth_"}, 1);
  EXPECT_EQ(Drain(*other), "oth_");
  live->AddPiece("two_", 4);
  live->AddPiece("thre", 8);
  live->EndText();
  live->AddPiece("late", 12);
  EXPECT_EQ(Drain(*live), "two_thre");
  EXPECT_EQ(script.Jobs(), (std::vector<std::string>{"one_", "oth_", "two_", "thre"}));
  // Ending the text of a call that waits for it ends the call.
  auto quiet = (*pool)->BeginLive("bm_george", 1);
  quiet->EndText();
  EXPECT_EQ(Drain(*quiet), "");
}

// A first turn is short, and its piece goes on at the call's next turn;
// but it lasts a bound for each round of the workers through the calls
// waiting when it starts, so that its listener has audio until that turn.
TEST(SynthesisPool, FirstTurnsAreShortAndLastUntilTheirNextTurn) {
  Script script;
  script.hold = true;
  // First turns of two samples (eight bytes) a round.
  auto pool = SynthesisPool::Start(1, 1 << 20, 2.0 / 16000, ScriptedWorkers(script), QuietLog(), kByOwnerOnly);
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto a = (*pool)->Begin("bm_george", {"a1a1A1A1a1a1", "a2__"}, 1);
  ASSERT_TRUE(script.WaitForJobs(1));
  auto b = (*pool)->Begin("bm_george", {"b1b1B1B1b1b1B1B1b1b1"}, 1);
  auto c = (*pool)->Begin("bm_george", {"c1__"}, 1);
  script.Release();
  EXPECT_EQ(Drain(*a), "a1a1A1A1a1a1a2__");
  EXPECT_EQ(Drain(*b), "b1b1B1B1b1b1B1B1b1b1");
  EXPECT_EQ(Drain(*c), "c1__");
  // a began with none waiting: one bound. b and c each began with two calls
  // waiting on the one worker: two bounds (c's piece is shorter).
  EXPECT_EQ(script.Jobs(), (std::vector<std::string>{"a1a1A1A1", "b1b1B1B1b1b1B1B1", "c1__", "a1a1", "b1b1", "a2__"}));
}

TEST(SynthesisPool, FullBufferGivesTheWorkerUpUntilAudioIsTaken) {
  Script script;
  // Room for one piece: a call whose audio is not taken waits after one.
  auto pool = SynthesisPool::Start(1, 8, 0, ScriptedWorkers(script), QuietLog());
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto slow = (*pool)->Begin("bm_george", {"s1______", "s2______", "s3______"}, 1);
  ASSERT_TRUE(script.WaitForJobs(1));
  auto fast = (*pool)->Begin("bm_george", {"f1______", "f2______", "f3______"}, 1);
  EXPECT_EQ(Drain(*fast), "f1______f2______f3______");
  EXPECT_EQ(script.Jobs(), (std::vector<std::string>{"s1______", "f1______", "f2______", "f3______"}));
  // A chunk of one sample at 16000 Hz: 4 bytes.
  SynthesisPool::Call::Progress p = slow->Take(1.0 / 16000, milliseconds(1000));
  EXPECT_EQ(LittleEndianFloatBytes(p.samples), "s1__");
  EXPECT_EQ(Drain(*slow), "____s2______s3______");
}

// A call's word marks come with the audio they start in, in the call's
// terms: text offsets in the call's text, samples counted from the call's
// first, across its pieces and the turns of a piece.
TEST(SynthesisPool, WordMarksComeWithTheirAudioInTheCallsTerms) {
  const std::vector<std::string> pieces = {"a1a1A1A1a1a1", "a2__", "a3__"};
  const struct {
    const char* name;
    std::optional<std::vector<size_t>> offsets;
    std::vector<size_t> text_starts;  // of the words, one a sample
  } cases[] = {
      {"pieces of one text", std::vector<size_t>{2, 16, 22}, {2, 6, 10, 16, 22}},
      {"pieces joined", std::nullopt, {0, 4, 8, 12, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    // First turns of two samples: the first piece is spoken in two turns.
    auto pool = SynthesisPool::Start(1, 1 << 20, 2.0 / 16000, ScriptedWorkers(script), QuietLog());
    ASSERT_TRUE(pool.ok()) << pool.error().text();
    auto call = c.offsets ? (*pool)->Begin("bm_george", pieces, *c.offsets, 1) : (*pool)->Begin("bm_george", pieces, 1);
    // A sample at a time: each with the word that starts in it.
    for (uint64_t sample = 0; sample < c.text_starts.size(); ++sample) {
      SynthesisPool::Call::Progress p = call->Take(1.0 / 16000, milliseconds(5000));
      ASSERT_FALSE(p.error) << p.error.text();
      ASSERT_EQ(p.samples.size(), 1u);
      const size_t start = c.text_starts[sample];
      EXPECT_EQ(p.words, (std::vector<WordMark>{{start, start + 4, sample, sample + 1}})) << "sample " << sample;
    }
    const SynthesisPool::Call::Progress last = call->Take(std::nullopt, milliseconds(5000));
    EXPECT_TRUE(last.ended);
    EXPECT_TRUE(last.samples.empty());
    EXPECT_TRUE(last.words.empty());
    EXPECT_EQ(script.Jobs(), (std::vector<std::string>{"a1a1A1A1", "a1a1", "a2__", "a3__"}));
  }
}

// Turns go round the owners first: one connection's many calls do not
// hold back another's one, whether they wait for first turns or later ones.
TEST(SynthesisPool, TurnsGoRoundTheOwnersBeforeTheirCalls) {
  Script script;
  script.hold = true;  // the first job holds the only worker until all have arrived
  auto pool = SynthesisPool::Start(1, 1 << 20, 0, ScriptedWorkers(script), QuietLog(), kByOwnerOnly);
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  std::vector<std::unique_ptr<SynthesisPool::Call>> calls;
  auto begin = [&](std::vector<std::string> pieces, const std::string& owner) {
    std::vector<size_t> offsets(pieces.size(), 0);
    calls.push_back((*pool)->Begin("bm_george", std::move(pieces), std::move(offsets), 1, true, owner));
  };
  begin({"a1__", "a1b_"}, "a");
  ASSERT_TRUE(script.WaitForJobs(1));
  for (const char* piece : {"a2__", "a3__", "a4__"}) begin({piece}, "a");
  begin({"b1__", "b1b_"}, "b");
  begin({"c1__"}, "");
  script.Release();
  for (auto& call : calls) Drain(*call);
  // First turns: b's and the ownerless call's before a's others; then the
  // later turns, b's before a's, which was served last.
  EXPECT_EQ(script.Jobs(), (std::vector<std::string>{"a1__", "b1__", "c1__", "a2__", "a3__", "a4__", "b1b_", "a1b_"}));
}

// When only later turns wait, a call whose listener is about to run out of
// audio goes first, ahead of the owner whose turn it would be; calls with
// audio to spare then take turns by owner again.
TEST(SynthesisPool, ACallAboutToRunOutTakesTheNextTurn) {
  Script script;
  script.allowed = 2;  // the third job waits at the worker
  auto pool = SynthesisPool::Start(1, 1 << 20, 0, ScriptedWorkers(script), QuietLog(), milliseconds(1000));
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  const std::string four_seconds(4 * 16000 * 4, 'x');  // a sample every four bytes
  auto a = (*pool)->Begin("bm_george", {four_seconds, "a2__"}, 1);
  auto b = (*pool)->Begin("bm_george", {four_seconds, "b2__"}, 1);
  auto c = (*pool)->Begin("bm_george", {"c1__", "c2__"}, 1);
  ASSERT_TRUE(script.WaitForJobs(3));
  // a and b are heard from now on, four seconds each; c has a sample.
  for (SynthesisPool::Call* call : {a.get(), b.get()}) {
    size_t samples = 0;
    for (int i = 0; i < 100 && samples < 4 * 16000; ++i) {
      samples += call->Take(std::nullopt, milliseconds(50)).samples.size();
    }
    ASSERT_EQ(samples, 4u * 16000);
  }
  script.Release();
  for (auto* call : {a.get(), b.get(), c.get()}) Drain(*call);
  const std::vector<std::string> jobs = script.Jobs();
  ASSERT_EQ(jobs.size(), 6u);
  // By owner alone, a2 would come first: a was served longest ago.
  EXPECT_EQ(std::vector<std::string>(jobs.begin() + 2, jobs.end()),
            (std::vector<std::string>{"c1__", "c2__", "a2__", "b2__"}));
}

// A call whose listener is about to fall silent takes its next turn ahead
// of a newcomer's first; one with audio to spare lets the newcomer go first.
TEST(SynthesisPool, ACallAboutToFallSilentGoesAheadOfFirstTurns) {
  struct Case {
    double lead_seconds;  // the audio of a's first piece, heard from its take
    std::vector<std::string> jobs_after_the_blocker;
  };
  // Within the pool's urgent_within of one second.
  for (const Case& test : {Case{0.1, {"a2__", "b1__"}}, Case{0.6, {"a2__", "b1__"}}, Case{4, {"b1__", "a2__"}}}) {
    SCOPED_TRACE(test.lead_seconds);
    Script script;
    script.allowed = 1;  // the second job waits at the worker
    const std::string lead(static_cast<size_t>(test.lead_seconds * 16000) * 4, 'x');
    // a's first piece fills its buffer: it waits, out of the queue, until
    // its audio is taken.
    auto pool = SynthesisPool::Start(1, lead.size(), 0, ScriptedWorkers(script), QuietLog(), milliseconds(1000));
    ASSERT_TRUE(pool.ok()) << pool.error().text();
    auto a = (*pool)->Begin("bm_george", {lead, "a2__"}, 1);
    ASSERT_TRUE(script.WaitForJobs(1));
    auto blocker = (*pool)->Begin("bm_george", {"z1__"}, 1);
    ASSERT_TRUE(script.WaitForJobs(2));
    // a is heard from now on; b comes while z holds the worker.
    size_t samples = 0;
    for (int i = 0; i < 100 && samples < lead.size() / 4; ++i) {
      samples += a->Take(std::nullopt, milliseconds(50)).samples.size();
    }
    ASSERT_EQ(samples, lead.size() / 4);
    auto b = (*pool)->Begin("bm_george", {"b1__"}, 1);
    script.Release();
    for (auto* call : {a.get(), blocker.get(), b.get()}) Drain(*call);
    const std::vector<std::string> jobs = script.Jobs();
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(jobs.begin() + 2, jobs.end()), test.jobs_after_the_blocker);
  }
}

// A call released while its job runs has the job ended at once; an
// interrupt never reaches a later job.
TEST(SynthesisPool, ReleasingACallOrThePoolInterruptsItsRunningJob) {
  Script script;
  auto pool = SynthesisPool::Start(1, 1 << 20, 0, ScriptedWorkers(script), QuietLog());
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto interrupted = [&](size_t n) {
    std::unique_lock<std::mutex> lock(script.mu);
    script.changed.wait_for(lock, milliseconds(5000), [&] { return script.interrupted.size() >= n; });
    return script.interrupted;
  };
  auto cancelled = (*pool)->Begin("bm_george", {"until interrupted"}, 1);
  ASSERT_TRUE(script.WaitForJobs(1));
  cancelled.reset();
  EXPECT_EQ(interrupted(1), std::vector<bool>{true});
  // The same worker, a call that is kept: not interrupted by the last one.
  auto kept = (*pool)->Begin("bm_george", {"a1__", "until interrupted"}, 1);
  ASSERT_TRUE(script.WaitForJobs(3));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(interrupted(1).size(), 1u) << "a job was interrupted that nobody cancelled";
  kept.reset();
  EXPECT_EQ(interrupted(2), (std::vector<bool>{true, true}));
}

// Each piece reaches its job with its own voice, rate or pause, the call's
// where it has none; a reported piece is told with its first sample, a
// point of no audio without a job.
TEST(SynthesisPool, PiecesKeepTheirVoiceRateAndPauseAndTellWhereTheyBegin) {
  Script script;
  auto pool = SynthesisPool::Start(1, 1 << 20, 0, ScriptedWorkers(script), QuietLog());
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  std::vector<SynthesisPool::Piece> pieces = {
      {.text = "a1__", .offset = 0},
      {.offset = 4, .pause_seconds = 2.0 / 16000, .reported = true},
      {.text = "b1__", .offset = 4, .voice = "fm_other", .rate = 2, .reported = true},
      {.offset = 8, .reported = true},
  };
  auto call = (*pool)->BeginPieces("bm_george", std::move(pieces), 1.5);
  std::string audio;
  std::vector<SynthesisPool::Call::Reached> reached;
  std::vector<WordMark> words;
  for (int i = 0; i < 500; ++i) {
    SynthesisPool::Call::Progress p = call->Take(std::nullopt, milliseconds(10));
    ASSERT_FALSE(p.error) << p.error.text();
    audio += LittleEndianFloatBytes(p.samples);
    reached.insert(reached.end(), p.reached.begin(), p.reached.end());
    words.insert(words.end(), p.words.begin(), p.words.end());
    if (p.ended) break;
  }
  EXPECT_EQ(audio, "a1__" + std::string(8, '\0') + "b1__");
  EXPECT_EQ(reached, (std::vector<SynthesisPool::Call::Reached>{{1, 1}, {2, 3}, {3, 4}}));
  EXPECT_EQ(words, (std::vector<WordMark>{{0, 4, 0, 1}, {4, 8, 3, 4}}));
  std::lock_guard<std::mutex> lock(script.mu);
  ASSERT_EQ(script.details.size(), 3u) << "a point of no audio needs no job";
  const struct {
    const char* voice;
    double rate;
    double pause_seconds;
    int output_rate;
  } expected[] = {{"bm_george", 1.5, 0, 0}, {"bm_george", 1.5, 2.0 / 16000, 16000}, {"fm_other", 2, 0, 16000}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(script.details[i].voice, expected[i].voice);
    EXPECT_EQ(script.details[i].rate, expected[i].rate);
    EXPECT_EQ(script.details[i].pause_seconds, expected[i].pause_seconds);
    EXPECT_EQ(script.details[i].output_rate, expected[i].output_rate) << "later pieces keep the call's rate";
  }
}

TEST(SynthesisPool, StoppedWorkerFailsOnlyItsCallAndIsReplaced) {
  Script script;
  script.hold = true;
  // By owner only: whether the dying call's audio is already being taken
  // when its second turn comes must not change the order.
  auto pool = SynthesisPool::Start(1, 1 << 20, 0, ScriptedWorkers(script), QuietLog(), kByOwnerOnly);
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  EXPECT_EQ((*pool)->worker_pids(), std::vector<int>{100});
  EXPECT_EQ((*pool)->worker_restarts(), 0);
  auto dying = (*pool)->Begin("bm_george", {"one_", "die", "three"}, 1);
  ASSERT_TRUE(script.WaitForJobs(1));
  auto other = (*pool)->Begin("bm_george", {"o1__", "o2__"}, 1);
  script.Release();
  EXPECT_EQ(Drain(*dying), "error: rpc error: code = Internal desc = synthesis worker stopped: signal: killed");
  EXPECT_EQ(Drain(*other), "o1__o2__");
  EXPECT_EQ(script.Jobs(), (std::vector<std::string>{"one_", "o1__", "die", "o2__"}));
  EXPECT_EQ((*pool)->worker_pids(), std::vector<int>{101});
  EXPECT_EQ((*pool)->worker_restarts(), 1);
}

}  // namespace
}  // namespace tts_server
