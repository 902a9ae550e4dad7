#ifndef LLM_TTS_SERVER_TESTING_IN_PROCESS_WORKERS_H_
#define LLM_TTS_SERVER_TESTING_IN_PROCESS_WORKERS_H_

#include "llm/tts_server/synthesis/synthesizer.h"
#include "llm/tts_server/workers/synthesis_worker_interface.h"

namespace tts_server::testing_support {

// Workers that run the worker program's job function (RunSynthesisJob) on
// the pool's threads with `synthesizer` (borrowed; must outlive them and be
// thread-safe): for scripted engines in tests, without worker processes. A
// failed job ends its call with Internal "synthesis failed: ...", as a
// worker process's does.
WorkerFactory InProcessWorkers(Synthesizer& synthesizer);

}  // namespace tts_server::testing_support

#endif  // LLM_TTS_SERVER_TESTING_IN_PROCESS_WORKERS_H_
