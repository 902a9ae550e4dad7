#ifndef LLM_TTS_SERVER_WORKERS_SYNTHESIS_POOL_H_
#define LLM_TTS_SERVER_WORKERS_SYNTHESIS_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "llm/base/error.h"
#include "llm/base/logger.h"
#include "llm/tts_server/workers/synthesis_worker_interface.h"

namespace tts_server {

// What tts_server gives each call: a buffer of 4 s at 16 kHz (3 s at
// 22.05 kHz), and a first turn of half a second.
inline constexpr size_t kDefaultCallBufferBytes = 256 * 1024;
inline constexpr double kDefaultFirstTurnSeconds = 0.5;
// A call whose listener runs out of audio within this much takes its next
// turn ahead of the others: several turns' worth of any engine's time, and
// well under what a call keeps buffered once it has had a few turns.
inline constexpr std::chrono::milliseconds kDefaultUrgentWithin{1000};

// Runs the jobs of many calls on a fixed number of workers, taking turns: a
// call holds a worker for one piece of its text at a time, and calls that
// want a worker are served in turn (a first-in, first-out queue that a call
// rejoins at the back for its next piece), so every call's first audio comes
// after at most one piece of each call ahead of it, not after all of their
// audio. A call's first turn ends after `first_turn_seconds` of audio, times
// the rounds of the workers through the calls waiting when it starts (its
// listener must not run out before its next turn comes round; the rest of
// that piece comes then), and goes ahead of the calls
// waiting for a later turn, behind those waiting for their first: a new call
// waits for the turns running and the short first turns ahead of it, not
// for a queue of whole sentences of calls already speaking. Among the calls
// waiting alike (for a first turn, or for a later one), the next turn goes
// to the call of the owner (a client connection) served longest ago: one
// client's many calls take turns with another's one, not ahead of it.
//
// But a call is heard in real time: its listener runs out of audio at its
// consumer's first take plus the call's audio made so far (from now, before
// a first take). The next turn goes to the call whose listener runs out
// first, if that is within `urgent_within` (ahead of first turns too once
// its audio is being taken): calls with audio to spare, and newcomers, wait
// for one about to fall silent, whoever owns it.
//
// A call's audio waits in a buffer of its own until the caller takes it. A
// call whose buffer holds `buffer_bytes` or more (4 bytes a sample) leaves
// the queue until the caller takes audio, so a slow consumer holds no
// worker; a turn that fills the buffer ends there when its engine can
// resume the piece (JobSink::TurnFull), so its memory is bounded by the
// buffer and what is on its way, not by the audio of a piece (a long
// number can be minutes of it).
//
// A call released while its job runs has that job ended at once: its
// worker is told (JobSink::interrupt_fd), so a cancelled call's long piece
// does not hold a worker that others wait for.
//
// A worker that stops (dies, hangs: see SynthesisWorker::Run) fails only the
// call whose job it was running and is replaced at once; one that dies
// while idle is found within a tenth of a second and replaced, and a job
// that found its worker already dead runs again on the replacement.
// Thread-safe.
class SynthesisPool {
 public:
  class Call;

  // Starts `workers` workers (at least 1) from `factory`, each driven by a
  // thread of the pool's; `first_turn_seconds` 0 gives every turn a whole
  // piece; `urgent_within` 0 gives turns by owner only. Fails with the
  // first factory error. `log` is borrowed and must outlive the pool.
  static tts::Result<std::unique_ptr<SynthesisPool>> Start(
      int workers, size_t buffer_bytes, double first_turn_seconds, WorkerFactory factory, tts::Logger& log,
      std::chrono::milliseconds urgent_within = kDefaultUrgentWithin);

  // Ends the jobs running (their workers are told, and killed if they do
  // not end them at once), then the workers. Every Call must have been
  // released before.
  ~SynthesisPool();

  // Queues a call that speaks `pieces` in order with `voice` at `rate`.
  // `pieces` must not be empty. The call runs until all pieces are spoken,
  // one fails, or the returned handle is released. Its words' text offsets
  // count as if the pieces were one text, joined with nothing between them.
  // Without `with_words` no marks are made (an engine that times words holds
  // its audio back a little to do so).
  std::unique_ptr<Call> Begin(const std::string& voice, std::vector<std::string> pieces, double rate,
                              bool with_words = true);

  // The same for pieces cut from one text: `piece_offsets[i]` is the byte
  // offset of pieces[i] in it (as many offsets as pieces, ascending), and
  // the call's words' text offsets count in that text.
  //
  // `owner` names whose call it is (a client connection): turns go round
  // the owners first, then their calls (see the class comment); empty: the
  // call is an owner of its own.
  std::unique_ptr<Call> Begin(const std::string& voice, std::vector<std::string> pieces,
                              std::vector<size_t> piece_offsets, double rate, bool with_words = true,
                              const std::string& owner = "");

  // One piece of a call: a stretch of its text, or a pause, and how it is
  // spoken where that differs from the call.
  struct Piece {
    std::string text;
    size_t offset = 0;  // of `text` in the call's text; ascending, piece by piece
    std::string voice;  // empty: the call's voice; else a checked client voice name
    double rate = 0;    // more than 0: in place of the call's (checked) rate
    // Silence of this length, spoken in place of `text` (which is then
    // unused); 0 with no text: a piece with no audio, a point to report.
    double pause_seconds = 0;
    // Progress::reached tells when the call's audio reaches this piece.
    bool reported = false;

    // A stretch of the call's text at `offset`, in the call's voice and rate.
    static Piece Text(std::string text, size_t offset) {
      Piece piece;
      piece.text = std::move(text);
      piece.offset = offset;
      return piece;
    }
    // Silence of `seconds` where the spoken text is `offset` bytes long.
    static Piece Pause(double seconds, size_t offset) {
      Piece piece;
      piece.pause_seconds = seconds;
      piece.offset = offset;
      return piece;
    }
  };
  // The same for pieces of their own kinds. A piece in a voice whose
  // engine speaks at another rate than the call's first piece is
  // resampled to that (SynthesisJob::output_rate).
  std::unique_ptr<Call> BeginPieces(const std::string& voice, std::vector<Piece> pieces, double rate,
                                    bool with_words = true, const std::string& owner = "");

  // Begins a call whose pieces come while it runs (Call::AddPiece), until
  // Call::EndText; it takes no turn while it has no piece to speak. Its
  // words are marked.
  std::unique_ptr<Call> BeginLive(const std::string& voice, double rate, const std::string& owner = "");

  int workers() const { return static_cast<int>(slots_.size()); }
  // The process ids of the workers now running (0 for in-process ones).
  std::vector<int> worker_pids() const;
  // Calls waiting in the queue for a worker now.
  int calls_waiting() const;
  // Workers running a job now.
  int workers_busy() const;
  // Workers started in place of one that stopped, since the pool started.
  long long worker_restarts() const;

 private:
  struct CallState;
  struct Owner;
  class CallSink;
  struct Slot {
    ~Slot();
    std::unique_ptr<SynthesisWorker> worker;  // used by its thread only
    int pid = 0;                              // guarded by mu_
    std::thread thread;
    // A byte in this pipe asks the job running to end (JobSink::
    // interrupt_fd): written under mu_ while the job's call is running,
    // drained under mu_ before each job.
    int interrupt_read = -1;
    int interrupt_write = -1;
  };
  // Asks the job on `slot` to end now. Under mu_.
  static void Interrupt(const Slot& slot);

  SynthesisPool(size_t buffer_bytes, double first_turn_seconds, std::chrono::milliseconds urgent_within,
                WorkerFactory factory, tts::Logger& log)
      : buffer_bytes_(buffer_bytes),
        first_turn_seconds_(first_turn_seconds),
        urgent_within_(urgent_within),
        factory_(std::move(factory)),
        log_(log) {}
  void Serve(Slot& slot);
  // Ends the worker of `slot` (process `pid`, which stopped because of
  // `why`), starts another in its place and logs it. Slot's thread only.
  void Replace(Slot& slot, int pid, const std::string& why);
  // After a job of `call` that gave `samples`: queues it again, parks it or
  // ends it. Under mu_.
  void AfterJob(CallState& call, const std::shared_ptr<CallState>& handle, tts::Result<JobEnd> end, uint64_t samples);
  // Queues `call` again if it is parked and its buffer has room. Under mu_.
  void Unpark(const std::shared_ptr<CallState>& call);
  // Puts `call` in the queue for a turn (see the class comment). Under mu_.
  void Enqueue(std::shared_ptr<CallState> call);
  // Takes the call whose turn is next out of the queue, which must not be
  // empty (see the class comment). Under mu_.
  std::shared_ptr<CallState> TakeNext();
  // The owner named `key`, shared by its calls; empty: a new one. Under mu_.
  std::shared_ptr<Owner> OwnerFor(const std::string& key);
  size_t Room(const CallState& call) const;

  const size_t buffer_bytes_;
  const double first_turn_seconds_;
  const std::chrono::milliseconds urgent_within_;
  const WorkerFactory factory_;
  tts::Logger& log_;
  std::vector<std::unique_ptr<Slot>> slots_;

  mutable std::mutex mu_;
  std::condition_variable work_ready_;
  std::deque<std::shared_ptr<CallState>> ready_;        // guarded by mu_
  std::map<std::string, std::weak_ptr<Owner>> owners_;  // guarded by mu_
  uint64_t turns_ = 0;                                  // guarded by mu_: turns given so far
  bool stopping_ = false;                               // guarded by mu_
  int busy_ = 0;                                        // guarded by mu_
  long long restarts_ = 0;                              // guarded by mu_
};

// One call's progress through the pool; the caller's handle on it. Its
// operations are for one consumer thread; the pool must outlive it.
// Releasing it abandons the call: it leaves the queue and its audio is
// dropped.
class SynthesisPool::Call {
 public:
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // A reported piece's index among the call's pieces, and its first sample
  // in the call's audio.
  struct Reached {
    size_t piece = 0;
    uint64_t first_sample = 0;
    friend bool operator==(const Reached&, const Reached&) = default;
  };
  struct Progress {
    std::vector<float> samples;  // the audio taken, in order; may be empty
    // The marks of the words whose audio starts in `samples` (once the call
    // has ended, also any left whose audio never came), in order: text
    // offsets into the call's text (see Begin), samples counted from the
    // call's first sample. A word may end after `samples` do.
    std::vector<WordMark> words;
    // The reported pieces (Piece::reported) whose first sample is in
    // `samples` or before it (a piece with no audio, at the sample after
    // the last one before it; once the call has ended, all left), in order,
    // each before the words of `samples`.
    std::vector<Reached> reached;
    int sample_rate = 0;  // 0 until the first job has started
    bool ended = false;   // nothing more will come (error tells whether it failed)
    // A live call has spoken every piece added so far and all its audio is
    // taken: it waits for text, and takes no turn until a piece comes.
    bool idle = false;
    tts::Error error;  // the failure that ended the call
  };

  // Waits at most `wait` for audio and takes it. With `chunk_seconds`, takes
  // exactly that much audio (rounded down to whole samples, at least one) or,
  // once every piece is spoken, the rest; otherwise everything buffered, or
  // at most `at_most_seconds` of it when that is more than 0 (at least one
  // sample). A failure is reported at once, with no audio.
  Progress Take(std::optional<double> chunk_seconds, std::chrono::milliseconds wait, double at_most_seconds = 0);

  // For a call begun with BeginLive: adds the next piece to speak, which
  // begins at byte `offset` of the call's text, and says that no more will
  // come (the call ends once the last is spoken). Pieces added after
  // EndText are ignored. Thread-safe with Take.
  void AddPiece(std::string piece, size_t offset);
  void AddPiece(Piece piece);
  void EndText();

  // Has `listener` told whenever Take may have more for it than before:
  // audio made, the sample rate known, a turn over, the call ended. Called
  // on the pool's threads, never within this handle's own methods, with no
  // lock of the pool's held; it must be quick and must not wait. Set it
  // before the call can make progress that matters (for a live call: before
  // its first AddPiece); it is not called once the handle is released
  // (unless it was running then). Thread-safe with Take.
  void Listen(std::function<void()> listener);

 private:
  friend class SynthesisPool;
  Call(SynthesisPool& pool, std::shared_ptr<CallState> state) : pool_(pool), state_(std::move(state)) {}
  SynthesisPool& pool_;
  std::shared_ptr<CallState> state_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_WORKERS_SYNTHESIS_POOL_H_
