#ifndef LLM_TTS_SERVER_WORKERS_SYNTHESIS_WORKER_INTERFACE_H_
#define LLM_TTS_SERVER_WORKERS_SYNTHESIS_WORKER_INTERFACE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "llm/base/error.h"
#include "llm/tts_server/synthesis/speech_engine.h"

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
  bool words = false;  // the words' marks are wanted (JobSink::Words)
  // More than 0: the piece is this much silence at the voice's rate (or
  // output_rate), and `text` is not spoken.
  double pause_seconds = 0;
  // More than 0: the audio is resampled to this rate before it is cut into
  // turns, so that turns and word marks count its samples (a call whose
  // pieces have voices of different engines keeps one rate).
  int output_rate = 0;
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
  // A piece of the job's audio: mono samples, nominally in [-1, 1]. Returns
  // false when nobody wants more of it: the worker may stop the job early.
  virtual bool Audio(std::vector<float>&& samples) = 0;
  // Marks of words of the job's piece (see WordMark), in order, before the
  // Audio that holds their first samples: text offsets into the job's text,
  // samples counted from the piece's first sample (not the turn's). A turn
  // gives the words whose first sample falls in its audio
  // (SampleWindow::Gives), so turns joined give each word once. This
  // default drops them.
  virtual void Words(std::vector<WordMark>&& words) { (void)words; }
  // A descriptor that becomes readable once nobody wants the job any more
  // (its call was cancelled or dropped, or the service is stopping), for a
  // worker that waits on descriptors to end the job at once rather than at
  // its next Audio; -1: none. Borrowed: the worker neither reads nor closes
  // it.
  virtual int interrupt_fd() const { return -1; }
  // Whether the job's call holds as much audio ahead of its client as it
  // may: an engine that can resume a piece where it left off (a repeatable
  // one: see SampleWindow) then ends the turn (JobEnd::kCut), and the rest
  // comes at the call's next turn, once its client has taken some.
  virtual bool TurnFull() { return false; }
};

// A set of engines that runs one job at a time: a process of its own
// (WorkerProcess) or, in tests, the caller's thread.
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

  // Asks, without waiting, whether an idle worker still lives: no error,
  // or the Internal "synthesis worker stopped: ..." error of its death,
  // after which it is no longer usable.
  virtual tts::Error CheckAlive() { return tts::Error(); }

  // True when the last Run failed because the worker died before it
  // answered anything of the job (it may have died before it could read
  // it): nothing of the job reached the sink, and the job may run once more
  // on another worker (once only: the job itself may be what killed it).
  virtual bool lost_before_job() const { return false; }

  // The worker's process id; 0 for a worker without a process of its own.
  virtual int pid() const { return 0; }
};

// Makes a worker; an error when it cannot be started. Called from the
// pool's threads, one at a time per thread.
using WorkerFactory = std::function<tts::Result<std::unique_ptr<SynthesisWorker>>()>;

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_WORKERS_SYNTHESIS_WORKER_INTERFACE_H_
