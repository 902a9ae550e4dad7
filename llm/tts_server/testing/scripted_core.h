#ifndef LLM_TTS_SERVER_TESTING_SCRIPTED_CORE_H_
#define LLM_TTS_SERVER_TESTING_SCRIPTED_CORE_H_

#include <memory>
#include <utility>
#include <vector>

#include "llm/base/error.h"
#include "llm/base/logger.h"
#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/synthesis/synthesizer.h"
#include "llm/tts_server/testing/in_process_workers.h"
#include "llm/tts_server/testing/scripted_engine.h"
#include "llm/tts_server/workers/synthesis_pool.h"

namespace tts_server::testing_support {

// The core on one in-process worker, for tests of the core's rules and of
// the doors over it: over a synthesizer of the test's, or over its own whose
// flite engine is scripted (16 kHz, two ramps of 3 and 5 samples, until told
// otherwise). Header-only.
class ScriptedCore {
 public:
  // Starts the worker over `synthesizer` and the core with `config`; the
  // synthesizer, the observers and the clock are borrowed and must outlive
  // it.
  tts::Error Start(Synthesizer& synthesizer, const CoreConfig& config, std::vector<CallObserver*> observers = {},
                   Clock& clock = SteadyClock()) {
    tts::Result<std::unique_ptr<SynthesisPool>> pool =
        SynthesisPool::Start(1, kDefaultCallBufferBytes, kDefaultFirstTurnSeconds, InProcessWorkers(synthesizer), log_);
    if (!pool.ok()) return pool.error();
    pool_ = std::move(*pool);
    core_ = std::make_unique<SpeechCore>(config, *pool_, std::move(observers), clock);
    return tts::Error();
  }

  // The same over a synthesizer of its own, whose flite engine is flite().
  tts::Error Start(const CoreConfig& config, std::vector<CallObserver*> observers = {}, Clock& clock = SteadyClock()) {
    Behaviour ramps;
    ramps.sample_rate = 16000;
    ramps.pieces = RampPieces({3, 5});
    auto flite = std::make_unique<ScriptedEngine>(std::move(ramps));
    flite_ = flite.get();
    synthesizer_ = std::make_unique<Synthesizer>(std::move(flite), std::make_unique<ScriptedEngine>());
    return Start(*synthesizer_, config, std::move(observers), clock);
  }

  // The core, then the worker, go.
  void Stop() {
    core_.reset();
    pool_.reset();
  }

  ScriptedEngine* flite() { return flite_; }
  SpeechCore* core() { return core_.get(); }

 private:
  tts::Logger log_{[](std::string_view) {}, [] { return std::tm{}; }, [](int) {}};
  ScriptedEngine* flite_ = nullptr;
  std::unique_ptr<Synthesizer> synthesizer_;
  std::unique_ptr<SynthesisPool> pool_;
  std::unique_ptr<SpeechCore> core_;  // last: it goes first
};

}  // namespace tts_server::testing_support

#endif  // LLM_TTS_SERVER_TESTING_SCRIPTED_CORE_H_
