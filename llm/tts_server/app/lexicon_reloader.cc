#include "llm/tts_server/app/lexicon_reloader.h"

namespace tts_server {

LexiconReloader::LexiconReloader(LexiconHolder& lexicons, Clock& clock, tts::Logger& log,
                                 std::chrono::milliseconds interval)
    : state_(std::make_shared<State>(lexicons, clock, log, interval)) {
  std::lock_guard<std::mutex> lock(state_->mu);
  Arm(state_);
}

LexiconReloader::~LexiconReloader() {
  // A check running now holds mu: once it is ours, none runs or comes.
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->stopped = true;
  state_->clock.Cancel(state_->timer);
}

void LexiconReloader::Reload() { Load(*state_); }

void LexiconReloader::Arm(const std::shared_ptr<State>& state) {
  state->timer = state->clock.At(state->clock.Now() + state->interval, [state] { Check(state); });
}

void LexiconReloader::Check(const std::shared_ptr<State>& state) {
  std::lock_guard<std::mutex> lock(state->mu);
  if (state->stopped) return;
  // A changed file is loaded here, on the clock's thread: a rare event, and
  // milliseconds for lexicons of thousands of entries.
  if (state->lexicons.Changed()) Load(*state);
  Arm(state);
}

void LexiconReloader::Load(State& state) {
  if (tts::Error err = state.lexicons.Reload()) {
    state.log.Print("lexicons not reloaded, the ones before stay: " + err.text());
    return;
  }
  state.log.Print("lexicons reloaded, entries in effect: " +
                  std::to_string(state.lexicons.Current()->entries().size()));
}

}  // namespace tts_server
