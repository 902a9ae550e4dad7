#ifndef LLM_TTS_SERVER_WORKERS_SYNTHESIS_WORKER_H_
#define LLM_TTS_SERVER_WORKERS_SYNTHESIS_WORKER_H_

#include "llm/tts_server/synthesis/synthesizer.h"

namespace tts_server {

// The loop of a synthesis worker process (tts_synthesis_worker): reads
// length-delimited worker::Job messages from `in_fd` and answers each on
// `out_fd` with worker::Reply messages (the sample rate, the turn's audio
// (see SampleWindow) as it is produced in pieces of a few kilobytes, each
// after the marks of the words that start in it, then done with the
// engine's error text, if any, and whether the turn was cut at its length), flushing after each so that audio reaches
// the service within milliseconds. Jobs run one at a time with `synthesizer`; a cancel that arrives while one runs (see
// worker_messages.proto) ends it at the engine's next piece of audio.
//
// Returns 0 when the input ends cleanly between jobs (the service closed it:
// time to go), 1 when the input is unreadable or the output cannot be
// written. Borrows the descriptors and the synthesizer; not thread-safe.
int ServeSynthesisJobs(Synthesizer& synthesizer, int in_fd, int out_fd);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_WORKERS_SYNTHESIS_WORKER_H_
