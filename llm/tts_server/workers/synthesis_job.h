#ifndef LLM_TTS_SERVER_WORKERS_SYNTHESIS_JOB_H_
#define LLM_TTS_SERVER_WORKERS_SYNTHESIS_JOB_H_

#include "llm/base/error.h"
#include "llm/tts_server/synthesis/synthesizer.h"
#include "llm/tts_server/workers/synthesis_worker_interface.h"

namespace tts_server {

// Speaks one turn of `job` with `synthesizer` into `sink`, on the calling
// thread: the one job function of every worker, in its own process or not.
//
// Seeds rand() alike before every job: both engines draw noise from it, so
// a repeatable engine's audio depends on the job alone, not on the jobs this
// worker ran before, and a turn that resumes a piece (on this worker or
// another) continues exactly the audio its earlier turns began. A turn of a
// piece whose engine cannot repeat itself is the whole rest of the piece.
//
// When the job wants them, the sink gets the marks of the words whose audio
// starts in the turn (JobSink::Words), each before that audio.
//
// A job with pause_seconds is that much silence at the voice's rate (or
// output_rate), in turns as a repeatable piece is. With an output_rate other
// than the engine's, the engine's audio is resampled (libsoxr, from the
// piece's start at every turn, so turns still join exactly) before it is
// cut into the turn, and the marks' samples are scaled to it.
//
// Returns kCut when the turn reached its length (the engine was stopped),
// kSpoken when the piece was spoken to its end or the sink turned the rest
// away, or the synthesizer's error unchanged. Not thread-safe where rand()
// is shared: one job at a time per process.
tts::Result<JobEnd> RunSynthesisJob(Synthesizer& synthesizer, const SynthesisJob& job, JobSink& sink);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_WORKERS_SYNTHESIS_JOB_H_
