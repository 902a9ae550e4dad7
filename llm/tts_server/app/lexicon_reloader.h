#ifndef LLM_TTS_SERVER_APP_LEXICON_RELOADER_H_
#define LLM_TTS_SERVER_APP_LEXICON_RELOADER_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "llm/base/logger.h"
#include "llm/tts_server/core/clock.h"
#include "llm/tts_server/text/lexicon.h"

namespace tts_server {

// Keeps the service's lexicons current: every `interval` on `clock` it
// reloads them when a file has changed (LexiconHolder::Changed), and
// Reload does so at once (for SIGHUP). Each reload is logged: the entries
// now in effect, or why the files were refused (the file and line), the
// lexicon before staying in effect. Thread-safe; borrows `lexicons`,
// `clock` and `log`, which must outlive it.
class LexiconReloader {
 public:
  LexiconReloader(LexiconHolder& lexicons, Clock& clock, tts::Logger& log,
                  std::chrono::milliseconds interval = std::chrono::seconds(2));
  // From its return no check runs.
  ~LexiconReloader();
  LexiconReloader(const LexiconReloader&) = delete;
  LexiconReloader& operator=(const LexiconReloader&) = delete;

  // Loads the files again now, changed or not; logs the outcome.
  void Reload();

 private:
  // Shared with the clock's timer, which may run a moment after the
  // reloader has gone: it then finds `stopped` and touches nothing else.
  struct State {
    State(LexiconHolder& lexicons, Clock& clock, tts::Logger& log, std::chrono::milliseconds interval)
        : lexicons(lexicons), clock(clock), log(log), interval(interval) {}
    LexiconHolder& lexicons;
    Clock& clock;
    tts::Logger& log;
    const std::chrono::milliseconds interval;
    std::mutex mu;             // held by a check and by the destructor
    bool stopped = false;      // guarded by mu
    Clock::TimerId timer = 0;  // guarded by mu
  };
  static void Arm(const std::shared_ptr<State>& state);  // under its mu
  static void Check(const std::shared_ptr<State>& state);
  static void Load(State& state);

  const std::shared_ptr<State> state_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_APP_LEXICON_RELOADER_H_
