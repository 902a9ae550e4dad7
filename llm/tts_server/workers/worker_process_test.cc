// The synthesis worker program in processes of its own, driven through
// WorkerProcess: jobs with the real engines, and the ways a worker can fail
// (killed, hung, exiting, talking nonsense), each ending its job with a
// clear error and leaving no process behind. The test target defines
// TTS_SYNTHESIS_WORKER_BINARY.

#include "llm/tts_server/workers/worker_process.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "llm/tts_server/synthesis/speech_engine.h"
#include "llm/tts_server/synthesis/synthesizer.h"
#include "llm/tts_server/workers/synthesis_job.h"

extern char** environ;

namespace tts_server {
namespace {

// The service's pool threads talk to workers with SIGPIPE blocked, so that a
// dead worker's pipe fails a write with EPIPE instead of ending the process.
// These tests talk to workers from the main thread: block it there too.
const bool kSigpipeBlocked = [] {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  return pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr) == 0;
}();

using std::chrono::milliseconds;

// Records what a job produced; `on_audio` runs at each piece (e.g. to hurt
// the worker mid-job).
class RecordingSink final : public JobSink {
 public:
  explicit RecordingSink(std::function<void()> on_audio = {}) : on_audio_(std::move(on_audio)) {}
  void Start(int sample_rate) override { sample_rates.push_back(sample_rate); }
  bool Audio(std::vector<float>&& samples) override {
    audio += LittleEndianFloatBytes(samples);
    if (on_audio_) on_audio_();
    return true;
  }
  void Words(std::vector<WordMark>&& marks) override {
    for (const WordMark& mark : marks) {
      words.push_back(mark);
      samples_before.push_back(audio.size() / sizeof(float));
    }
  }
  std::vector<int> sample_rates;
  std::string audio;
  std::vector<WordMark> words;
  std::vector<size_t> samples_before;  // had arrived when each word's mark came

 private:
  std::function<void()> on_audio_;
};

bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

std::unique_ptr<WorkerProcess> StartWorker(std::vector<std::string> argv = {TTS_SYNTHESIS_WORKER_BINARY},
                                           milliseconds reply_timeout = milliseconds(10000)) {
  auto worker = WorkerProcess::Start(argv, reply_timeout);
  EXPECT_TRUE(worker.ok()) << worker.error().text();
  return worker.ok() ? std::move(worker).value() : nullptr;
}

// About twelve seconds of speech in one piece: more than a pipe holds.
const char kLongPiece[] =
    "When the rain stopped we walked down to the river to watch the boats go by and the boy was "
    "there when the sun rose and the dew was still on the grass while the juice of lemons made fine punch";

TEST(WorkerProcess, SpeaksJobsOneAfterAnotherAndReportsEngineErrors) {
  std::unique_ptr<WorkerProcess> worker = StartWorker();
  ASSERT_NE(worker, nullptr);
  struct Case {
    SynthesisJob job;
    int sample_rate;
  };
  const Case cases[] = {
      {{"bm_george", "Good evening.", 1.0}, 16000},
      {{"ef_lucia", "Buenas noches.", 1.0}, 22050},
      {{"am_adam", "Good evening.", 2.0}, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job.voice);
    RecordingSink sink;
    const tts::Result<JobEnd> end = worker->Run(c.job, sink);
    ASSERT_TRUE(end.ok()) << end.error().text();
    EXPECT_EQ(*end, JobEnd::kSpoken);
    EXPECT_EQ(sink.sample_rates, std::vector<int>{c.sample_rate});
    // Half a second or more of float samples.
    EXPECT_GT(sink.audio.size(), static_cast<size_t>(c.sample_rate) * 2);
    EXPECT_EQ(sink.audio.size() % 4, 0u);
  }
  // The engine's own failure ends the job, not the worker.
  RecordingSink sink;
  const tts::Error err = worker->Run({"xx", "Hello.", 1.0}, sink).error();
  EXPECT_EQ(err.code(), tts::StatusCode::kInternal) << err.text();
  ASSERT_NE(err.FindStatus(), nullptr);
  EXPECT_EQ(err.FindStatus()->message.rfind("synthesis failed: ", 0), 0u) << err.text();
  EXPECT_TRUE(worker->usable());
  RecordingSink after;
  EXPECT_TRUE(worker->Run({"bm_george", "Still here.", 1.0}, after).ok());

  const pid_t pid = worker->pid();
  worker.reset();  // closes its input: it ends and is reaped
  EXPECT_TRUE(Gone(pid));
}

// A piece spoken in turns, each resumed by the other of two workers as the
// pool may do, is the piece spoken whole, sample for sample. An engine that
// cannot repeat itself speaks the whole piece in its first turn.
TEST(WorkerProcess, TurnsJoinedEndToEndAreTheWholePiece) {
  std::unique_ptr<WorkerProcess> workers[] = {StartWorker(), StartWorker()};
  ASSERT_NE(workers[0], nullptr);
  ASSERT_NE(workers[1], nullptr);
  struct Case {
    const char* voice;
    bool in_turns;
  };
  const Case cases[] = {{"am_michael", true}, {"bm_george", true}, {"af_alice", true}, {"ef_lucia", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voice);
    RecordingSink whole;
    ASSERT_TRUE(workers[0]->Run({.voice = c.voice, .text = kLongPiece, .rate = 1.0, .words = true}, whole).ok());
    std::string joined;
    std::vector<WordMark> joined_words;
    int turns = 0;
    for (;;) {
      RecordingSink turn;
      const SynthesisJob job{.voice = c.voice,
                             .text = kLongPiece,
                             .rate = 1.0,
                             .skip_samples = joined.size() / sizeof(float),
                             .turn_seconds = 1.5,
                             .words = true};
      const tts::Result<JobEnd> end = workers[turns++ % 2]->Run(job, turn);
      ASSERT_TRUE(end.ok()) << end.error().text();
      joined += turn.audio;
      joined_words.insert(joined_words.end(), turn.words.begin(), turn.words.end());
      if (*end == JobEnd::kSpoken) break;
      ASSERT_EQ(turn.audio.size(), whole.sample_rates.at(0) * 3 / 2 * sizeof(float)) << "turn " << turns;
      ASSERT_LT(turns, 100);
    }
    if (c.in_turns) {
      EXPECT_GT(turns, 5);
      EXPECT_TRUE(joined == whole.audio) << joined.size() << " bytes in " << turns << " turns against "
                                         << whole.audio.size() << " bytes whole";
      // Each word once, in the turn its audio starts in.
      EXPECT_GT(whole.words.size(), 30u);
      EXPECT_EQ(joined_words, whole.words);
    } else {
      EXPECT_EQ(turns, 1);
      EXPECT_NEAR(static_cast<double>(joined.size()), static_cast<double>(whole.audio.size()),
                  0.01 * static_cast<double>(whole.audio.size()));
      EXPECT_EQ(joined_words.size(), whole.words.size());
    }
  }
}

// A pause and a piece resampled to another rate come in turns like any
// piece: joined, the whole; a pause is silence of its length, a resampled
// piece the engine's audio and words at the rate asked for.
TEST(WorkerProcess, PausesAndResampledPiecesComeInTurnsJoinedAsAWhole) {
  std::unique_ptr<WorkerProcess> worker = StartWorker();
  ASSERT_NE(worker, nullptr);
  RecordingSink native;
  ASSERT_TRUE(worker->Run({.voice = "bm_george", .text = kLongPiece, .rate = 1.0, .words = true}, native).ok());
  ASSERT_EQ(native.sample_rates, std::vector<int>{16000});
  const struct {
    const char* name;
    const char* voice;
    double pause_seconds;
    int output_rate;
    int rate;  // of the audio given
  } cases[] = {
      {"a pause at the voice's rate", "bm_george", 4.0, 0, 16000},
      {"a pause at the call's rate", "bm_george", 2.5, 22050, 22050},
      {"flite resampled to espeak-ng's rate", "bm_george", 0, 22050, 22050},
      {"resampled to the engine's own rate: unchanged", "bm_george", 0, 16000, 16000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SynthesisJob job{.voice = c.voice,
                           .text = kLongPiece,
                           .rate = 1.0,
                           .words = true,
                           .pause_seconds = c.pause_seconds,
                           .output_rate = c.output_rate};
    RecordingSink whole;
    ASSERT_TRUE(worker->Run(job, whole).ok());
    EXPECT_EQ(whole.sample_rates, std::vector<int>{c.rate});
    std::string joined;
    std::vector<WordMark> joined_words;
    for (int turns = 1;; ++turns) {
      ASSERT_LT(turns, 100);
      RecordingSink turn;
      SynthesisJob part = job;
      part.skip_samples = joined.size() / sizeof(float);
      part.turn_seconds = 1.5;
      const tts::Result<JobEnd> end = worker->Run(part, turn);
      ASSERT_TRUE(end.ok()) << end.error().text();
      joined += turn.audio;
      joined_words.insert(joined_words.end(), turn.words.begin(), turn.words.end());
      if (*end == JobEnd::kSpoken) break;
      ASSERT_EQ(turn.audio.size(), static_cast<size_t>(c.rate) * 3 / 2 * sizeof(float)) << "turn " << turns;
    }
    EXPECT_TRUE(joined == whole.audio) << joined.size() << " bytes joined against " << whole.audio.size();
    EXPECT_EQ(joined_words, whole.words);
    const double ratio = static_cast<double>(c.rate) / 16000;
    if (c.pause_seconds > 0) {
      EXPECT_EQ(whole.audio, std::string(static_cast<size_t>(c.pause_seconds * c.rate) * sizeof(float), '\0'));
      EXPECT_TRUE(whole.words.empty());
      continue;
    }
    EXPECT_NEAR(static_cast<double>(whole.audio.size()), ratio * static_cast<double>(native.audio.size()),
                0.005 * ratio * static_cast<double>(native.audio.size()));
    ASSERT_EQ(whole.words.size(), native.words.size());
    for (size_t i = 0; i < whole.words.size(); ++i) {
      EXPECT_EQ(whole.words[i].text_start, native.words[i].text_start);
      EXPECT_NEAR(static_cast<double>(whole.words[i].first_sample), ratio * native.words[i].first_sample, 1.0);
    }
  }
}

// The words of a job come from the worker as the engine gave them, each
// before its audio: for flite, mark for mark what the job function gives in
// this process.
TEST(WorkerProcess, CarriesWordMarksBeforeTheirAudio) {
  std::unique_ptr<WorkerProcess> worker = StartWorker();
  ASSERT_NE(worker, nullptr);
  std::unique_ptr<Synthesizer> synthesizer = Synthesizer::WithSystemEngines();
  const struct {
    SynthesisJob job;
    std::vector<std::string> words;
    bool same_here;  // the engine repeats itself: the job here gives the same marks
  } cases[] = {
      {{"bm_george", "Dr. Smith owes \"42\" dollars, café!", 1.0, 0, 0, true},
       {"Dr", "Smith", "owes", "42", "dollars", "café"},
       true},
      {{"ef_lucia", "¿Qué pasó? ¡Nada, señor!", 1.0, 0, 0, true}, {"Qué", "pasó", "Nada", "señor"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job.voice);
    RecordingSink sink;
    const tts::Result<JobEnd> end = worker->Run(c.job, sink);
    ASSERT_TRUE(end.ok()) << end.error().text();
    std::vector<std::string> words;
    for (const WordMark& w : sink.words) words.push_back(c.job.text.substr(w.text_start, w.text_end - w.text_start));
    EXPECT_EQ(words, c.words);
    for (size_t i = 0; i < sink.words.size(); ++i) {
      EXPECT_LE(sink.samples_before[i], sink.words[i].first_sample) << "word " << i << " came after its audio";
      EXPECT_LT(sink.words[i].first_sample, sink.words[i].end_sample) << "word " << i;
      EXPECT_LE(sink.words[i].end_sample, sink.audio.size() / sizeof(float)) << "word " << i;
    }
    if (c.same_here) {
      RecordingSink here;
      ASSERT_TRUE(RunSynthesisJob(*synthesizer, c.job, here).ok());
      EXPECT_EQ(sink.words, here.words);
    }
  }
}

TEST(WorkerProcess, AWorkerThatFailsEndsItsJobClearlyAndLeavesNoProcess) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int signal_at_first_audio;   // 0: none
    milliseconds reply_timeout;  // the worker's start counts in the first reply's time
    std::string message;
  };
  const milliseconds kAmple(20000);
  const Case cases[] = {
      {"killed mid-job", {TTS_SYNTHESIS_WORKER_BINARY}, SIGKILL, kAmple, "synthesis worker stopped: signal: killed"},
      {"hung mid-job",
       {TTS_SYNTHESIS_WORKER_BINARY},
       SIGSTOP,
       milliseconds(3000),
       "synthesis worker stopped: no reply for 3 s"},
      // Sanitizers catch SIGSEGV and exit; an abort ends the process alike.
      {"aborted", {TTS_SYNTHESIS_WORKER_BINARY}, SIGABRT, kAmple, "synthesis worker stopped: signal: aborted"},
      {"exits at once", {"/bin/sh", "-c", "exit 3"}, 0, kAmple, "synthesis worker stopped: exit status 3"},
      {"answers nonsense",
       {"/bin/sh", "-c", "printf '\\377\\377\\377\\377\\377\\377'; sleep 30"},
       0,
       kAmple,
       "synthesis worker stopped: unreadable reply"},
      {"never answers",
       {"/bin/sh", "-c", "exec sleep 30"},
       0,
       milliseconds(500),
       "synthesis worker stopped: no reply for 0.5 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<WorkerProcess> worker = StartWorker(c.argv, c.reply_timeout);
    ASSERT_NE(worker, nullptr);
    if (c.signal_at_first_audio == SIGSTOP) {
      // Started and ready before the job, so that only the stop is waited
      // out.
      RecordingSink warm_up;
      ASSERT_TRUE(worker->Run({"bm_george", "Hi.", 1.0}, warm_up).ok());
    }
    const pid_t pid = worker->pid();
    bool signalled = false;
    RecordingSink sink([&] {
      if (c.signal_at_first_audio != 0 && !signalled) {
        signalled = true;
        kill(pid, c.signal_at_first_audio);
      }
    });
    const tts::Error err = worker->Run({"bm_george", kLongPiece, 1.0}, sink).error();
    EXPECT_EQ(err.code(), tts::StatusCode::kInternal) << err.text();
    ASSERT_NE(err.FindStatus(), nullptr) << err.text();
    EXPECT_EQ(err.FindStatus()->message, c.message);
    EXPECT_FALSE(worker->usable());
    EXPECT_TRUE(Gone(pid)) << "the worker was not killed and reaped";
  }
}

// A job nobody wants any more ends at once, whether the pool says so (its
// interrupt descriptor) or the sink turns audio away: the worker is told
// and stays, ready for the next job; one that cannot listen (stopped) is
// killed instead of holding its caller for the rest of the piece.
TEST(WorkerProcess, ACancelledJobEndsAtOnce) {
  // Two hundred digits: over a minute of speech, one turn long.
  const SynthesisJob giant{"bm_george", std::string(200, '7'), 1.0};
  std::unique_ptr<WorkerProcess> worker = StartWorker();
  ASSERT_NE(worker, nullptr);
  RecordingSink whole;
  ASSERT_TRUE(worker->Run(giant, whole).ok());

  class CancellingSink final : public JobSink {
   public:
    CancellingSink(bool by_interrupt, std::function<void()> at_cancel)
        : by_interrupt_(by_interrupt), at_cancel_(std::move(at_cancel)) {
      int fds[2];
      EXPECT_EQ(pipe(fds), 0);
      read_ = fds[0];
      write_ = fds[1];
    }
    ~CancellingSink() override {
      close(read_);
      close(write_);
    }
    void Start(int) override {}
    bool Audio(std::vector<float>&& samples) override {
      audio_bytes += samples.size() * sizeof(float);
      if (cancelled_) return by_interrupt_;
      cancelled_ = true;
      if (at_cancel_) at_cancel_();
      cancelled_at = std::chrono::steady_clock::now();
      if (by_interrupt_) {
        EXPECT_EQ(write(write_, "x", 1), 1);
      }
      return by_interrupt_;
    }
    int interrupt_fd() const override { return read_; }
    size_t audio_bytes = 0;
    std::chrono::steady_clock::time_point cancelled_at;

   private:
    const bool by_interrupt_;
    std::function<void()> at_cancel_;
    bool cancelled_ = false;
    int read_ = -1;
    int write_ = -1;
  };

  struct Case {
    const char* name;
    bool by_interrupt;
    bool stop_worker;
  };
  const Case cases[] = {
      {"interrupted", true, false},
      {"turned away by the sink", false, false},
      {"interrupted while stopped", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!worker || !worker->usable()) worker = StartWorker();
    ASSERT_NE(worker, nullptr);
    const pid_t pid = worker->pid();
    CancellingSink sink(c.by_interrupt, [&] {
      if (c.stop_worker) kill(pid, SIGSTOP);
    });
    const tts::Result<JobEnd> end = worker->Run(giant, sink);
    const auto took = std::chrono::steady_clock::now() - sink.cancelled_at;
    // Far less than the piece; far sooner than its synthesis would take.
    EXPECT_LT(sink.audio_bytes, whole.audio.size() / 4);
    EXPECT_LT(took, std::chrono::seconds(1));
    if (c.stop_worker) {
      ASSERT_FALSE(end.ok());
      EXPECT_EQ(end.error().FindStatus()->message,
                "synthesis worker stopped: it did not end a cancelled job within 0.04 s");
      EXPECT_FALSE(worker->usable());
      EXPECT_TRUE(Gone(pid));
      continue;
    }
    if (!end.ok()) {
      // A worker too slow to reach its engine's next piece of audio within
      // the grace (a loaded machine, a sanitizer build) is replaced instead.
      EXPECT_EQ(end.error().FindStatus()->message,
                "synthesis worker stopped: it did not end a cancelled job within 0.04 s");
      EXPECT_TRUE(Gone(pid));
      continue;
    }
    ASSERT_TRUE(worker->usable());
    // The cancel does not reach into the next job.
    RecordingSink next;
    ASSERT_TRUE(worker->Run({"bm_george", "Still here.", 1.0}, next).ok());
    RecordingSink again;
    ASSERT_TRUE(worker->Run({"bm_george", "Still here.", 1.0}, again).ok());
    EXPECT_EQ(next.audio, again.audio);
    EXPECT_GT(next.audio.size(), 16000u);
  }
}

// A turn whose call holds all the audio it may (TurnFull) ends there, and
// the turns that resume it give, joined, the piece spoken whole, sample for
// sample, with each word once: the audio made ahead of a slow client is
// bounded by its buffer, not by the piece.
TEST(WorkerProcess, ATurnThatFillsItsCallsBufferEndsAndResumesExactly) {
  std::unique_ptr<WorkerProcess> worker = StartWorker();
  ASSERT_NE(worker, nullptr);
  const std::string piece = std::string(kLongPiece) + " " + std::string(40, '7');
  RecordingSink whole;
  ASSERT_TRUE(worker->Run({"bm_george", piece, 1.0, 0, 0, true}, whole).ok());

  // Full once a turn has given a second of audio.
  class FillingSink final : public JobSink {
   public:
    void Start(int) override {}
    bool Audio(std::vector<float>&& samples) override {
      audio += LittleEndianFloatBytes(samples);
      turn_samples += samples.size();
      return true;
    }
    void Words(std::vector<WordMark>&& marks) override { words.insert(words.end(), marks.begin(), marks.end()); }
    bool TurnFull() override { return turn_samples >= 16000; }
    std::string audio;
    std::vector<WordMark> words;
    uint64_t turn_samples = 0;
  };
  FillingSink turns;
  uint64_t given = 0;
  int cut_turns = 0;
  for (int turn = 0; turn < 200; ++turn) {
    turns.turn_samples = 0;
    const tts::Result<JobEnd> end = worker->Run({"bm_george", piece, 1.0, given, 0, true}, turns);
    ASSERT_TRUE(end.ok()) << end.error().text();
    given += turns.turn_samples;
    if (*end == JobEnd::kSpoken) break;
    ++cut_turns;
    // A second, and what was on its way when the worker heard.
    EXPECT_LT(turns.turn_samples, 2u * 16000) << "turn " << turn;
  }
  EXPECT_GT(cut_turns, 10);
  EXPECT_EQ(turns.audio.size(), whole.audio.size());
  EXPECT_TRUE(turns.audio == whole.audio) << "the resumed turns differ from the piece spoken whole";
  EXPECT_EQ(turns.words, whole.words);
}

TEST(WorkerProcess, MissingProgramCannotStart) {
  auto worker = WorkerProcess::Start({"/nonexistent/tts_synthesis_worker"}, milliseconds(1000));
  ASSERT_FALSE(worker.ok());
  EXPECT_EQ(worker.error().text(),
            "cannot start the synthesis worker \"/nonexistent/tts_synthesis_worker\": no such file or directory");
}

TEST(DescribeWaitStatus, SaysHowAProcessEnded) {
  struct Case {
    std::vector<std::string> argv;
    std::string description;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "exit 0"}, "exit status 0"},
      {{"/bin/sh", "-c", "exit 3"}, "exit status 3"},
      {{"/bin/sh", "-c", "kill -KILL $$"}, "signal: killed"},
      {{"/bin/sh", "-c", "kill -ABRT $$"}, "signal: aborted"},
      {{"/bin/sh", "-c", "kill -SEGV $$"}, "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const std::string& arg : c.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(DescribeWaitStatus(status), c.description) << c.argv.back();
  }
}

}  // namespace
}  // namespace tts_server
