/*
 * Runs synthesis jobs by direct call on the calling thread, with the caller's sink handed straight
 * to the job function.
 */
#include "llm/tts_server/testing/in_process_workers.h"

#include "llm/tts_server/workers/synthesis_job.h"

namespace tts_server::testing_support {
namespace {

class InProcessWorker final : public SynthesisWorker {
 public:
  explicit InProcessWorker(Synthesizer& synthesizer) : synthesizer_(synthesizer) {}

  tts::Result<JobEnd> Run(const SynthesisJob& job, JobSink& sink) override {
    tts::Result<JobEnd> end = RunSynthesisJob(synthesizer_, job, sink);
    if (end.ok()) return end;
    // Whatever the job's error was, only its text survives; the status becomes Internal.
    return tts::Error::Status(tts::StatusCode::kInternal, "synthesis failed: " + end.error().text());
  }

  bool usable() const override { return true; }

 private:
  Synthesizer& synthesizer_;
};

}  // namespace

WorkerFactory InProcessWorkers(Synthesizer& synthesizer) {
  // Captures a reference, so each worker made shares the one synthesizer.
  return [&synthesizer]() -> tts::Result<std::unique_ptr<SynthesisWorker>> {
    return std::unique_ptr<SynthesisWorker>(new InProcessWorker(synthesizer));
  };
}

}  // namespace tts_server::testing_support
