#ifndef LLM_TTS_SERVER_WORKERS_SYNTHESIS_POOL_H_
#define LLM_TTS_SERVER_WORKERS_SYNTHESIS_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "llm/base/error.h"
#include "llm/base/logger.h"
#include "llm/tts_server/synthesis/synthesizer.h"

namespace tts_server {

// One turn of a piece of a call's text for a worker to speak (see
// SampleWindow): the piece's audio after its first `skip_samples`, at most
// `turn_seconds` of it (0: to the end).
struct SynthesisJob {
  std::string voice;  // a client voice name, already checked
  std::string text;
  double rate = 1;  // already checked
  uint64_t skip_samples = 0;
  double turn_seconds = 0;
};

// How a job that did not fail ended.
enum class JobEnd {
  kSpoken,  // the piece was spoken to its end (or the sink turned the rest away)
  kCut,     // the turn reached turn_seconds: the piece goes on at the next turn
};

// Where a worker puts what a job produces, on the worker's thread.
class JobSink {
 public:
  virtual ~JobSink() = default;
  // The job's sample rate, before any of its audio.
  virtual void Start(int sample_rate) = 0;
  // A piece of the job's audio as little-endian 32-bit floats. Returns false
  // when nobody wants more of it: the worker may stop the job early.
  virtual bool Audio(std::string&& bytes) = 0;
};

// A set of engines that runs one job at a time: a process of its own
// (WorkerProcess) or the caller's thread (InProcessWorkers).
class SynthesisWorker {
 public:
  virtual ~SynthesisWorker() = default;

  // Speaks `job` into `sink`. Returns how the turn ended, or the error to end
  // the job's call with: Internal "synthesis failed: ..." for an engine
  // failure, Internal "synthesis worker stopped: ..." when the worker itself
  // died or hung.
  virtual tts::Result<JobEnd> Run(const SynthesisJob& job, JobSink& sink) = 0;

  // False once the worker cannot take another job; the pool replaces it.
  virtual bool usable() const = 0;

  // The worker's process id; 0 for a worker without a process of its own.
  virtual int pid() const { return 0; }
};

// Makes a worker; an error when it cannot be started. Called from the
// pool's threads, one at a time per thread.
using WorkerFactory = std::function<tts::Result<std::unique_ptr<SynthesisWorker>>()>;

// Workers that synthesize on the pool's threads with `synthesizer`
// (borrowed; must outlive them and be thread-safe). For engines that are
// safe in the service's own process: scripted engines in tests.
WorkerFactory InProcessWorkers(Synthesizer& synthesizer);

// Runs the jobs of many calls on a fixed number of workers, taking turns: a
// call holds a worker for one piece of its text at a time, and calls that
// want a worker are served in turn (a first-in, first-out queue that a call
// rejoins at the back for its next piece), so every call's first audio comes
// after at most one piece of each call ahead of it, not after all of their
// audio. A call's first turn ends after `first_turn_seconds` of audio (the
// rest of that piece comes at its next turn), so that a new call waits for
// short turns of the calls ahead of it, whatever their sentences' length.
//
// A call's audio waits in a buffer of its own until the caller takes it. A
// call whose buffer holds `buffer_bytes` or more leaves the queue until the
// caller takes audio, so a slow consumer holds no worker and its memory is
// bounded by the buffer plus the audio of one piece.
//
// A worker that stops (dies, hangs: see SynthesisWorker::Run) fails only the
// call whose job it was running and is replaced at once. Thread-safe.
class SynthesisPool {
 public:
  class Call;

  // Starts `workers` workers (at least 1) from `factory`, each driven by a
  // thread of the pool's; `first_turn_seconds` 0 gives every turn a whole
  // piece. Fails with the first factory error. `log` is borrowed and must
  // outlive the pool.
  static tts::Result<std::unique_ptr<SynthesisPool>> Start(int workers, size_t buffer_bytes,
                                                           double first_turn_seconds, WorkerFactory factory,
                                                           tts::Logger& log);

  // Lets the jobs running finish (their audio is dropped), then ends the
  // workers. Every Call must have been released before.
  ~SynthesisPool();

  // Queues a call that speaks `pieces` in order with `voice` at `rate`.
  // `pieces` must not be empty. The call runs until all pieces are spoken,
  // one fails, or the returned handle is released.
  std::unique_ptr<Call> Begin(const std::string& voice, std::vector<std::string> pieces, double rate);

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
  class CallSink;
  struct Slot {
    std::unique_ptr<SynthesisWorker> worker;  // used by its thread only
    int pid = 0;                              // guarded by mu_
    std::thread thread;
  };

  SynthesisPool(size_t buffer_bytes, double first_turn_seconds, WorkerFactory factory, tts::Logger& log)
      : buffer_bytes_(buffer_bytes),
        first_turn_seconds_(first_turn_seconds),
        factory_(std::move(factory)),
        log_(log) {}
  void Serve(Slot& slot);
  // After a job of `call` that gave `samples`: queues it again, parks it or
  // ends it. Under mu_.
  void AfterJob(CallState& call, const std::shared_ptr<CallState>& handle, tts::Result<JobEnd> end,
                uint64_t samples);
  // Queues `call` again if it is parked and its buffer has room. Under mu_.
  void Unpark(const std::shared_ptr<CallState>& call);
  size_t Room(const CallState& call) const;

  const size_t buffer_bytes_;
  const double first_turn_seconds_;
  const WorkerFactory factory_;
  tts::Logger& log_;
  std::vector<std::unique_ptr<Slot>> slots_;

  mutable std::mutex mu_;
  std::condition_variable work_ready_;
  std::deque<std::shared_ptr<CallState>> ready_;  // guarded by mu_
  bool stopping_ = false;                          // guarded by mu_
  int busy_ = 0;                                   // guarded by mu_
  long long restarts_ = 0;                         // guarded by mu_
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

  struct Progress {
    std::string audio;    // the audio taken, in order; may be empty
    int sample_rate = 0;  // 0 until the first job has started
    bool ended = false;   // nothing more will come (error tells whether it failed)
    tts::Error error;     // the failure that ended the call
  };

  // Waits at most `wait` for audio and takes it. With `chunk_seconds`, takes
  // exactly that much audio (rounded down to whole samples, at least one) or,
  // once every piece is spoken, the rest; otherwise everything buffered. A
  // failure is reported at once, with no audio.
  Progress Take(std::optional<double> chunk_seconds, std::chrono::milliseconds wait);

 private:
  friend class SynthesisPool;
  Call(SynthesisPool& pool, std::shared_ptr<CallState> state) : pool_(pool), state_(std::move(state)) {}
  SynthesisPool& pool_;
  std::shared_ptr<CallState> state_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_WORKERS_SYNTHESIS_POOL_H_
