/*
 * Plays a scripted Behaviour as a speech engine, so that a test decides the samples, word marks,
 * pauses and errors of a synthesis. Each synthesis copies the script under the lock, plays the
 * copy without it, and counts its start and any stop. Those counts share one mutex and wake the
 * waits through a condition variable. The free functions build samples and word marks for scripts.
 */
#include "llm/tts_server/testing/scripted_engine.h"

#include <algorithm>
#include <thread>

namespace tts_server::testing_support {

void ScriptedEngine::Set(Behaviour behaviour) {
  std::lock_guard<std::mutex> lock(mu_);
  repeatable_ = behaviour.repeatable;
  behaviour_ = std::move(behaviour);
}

tts::Result<int> ScriptedEngine::SampleRate(const std::string&) {
  std::lock_guard<std::mutex> lock(mu_);
  if (behaviour_.sample_rate_error) return behaviour_.sample_rate_error;
  return behaviour_.sample_rate;
}

tts::Error ScriptedEngine::Synthesize(const std::string& voice, std::string_view text, double rate,
                                      const SampleCallback& on_samples) {
  return SynthesizeWithWords(voice, text, rate, on_samples, {});
}

tts::Error ScriptedEngine::SynthesizeWithWords(const std::string&, std::string_view text, double rate,
                                               const SampleCallback& on_samples, const WordCallback& on_word) {
  Behaviour b;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A copy, so that the pauses and callbacks below run without the lock and a Set() meanwhile
    // changes only later syntheses.
    b = behaviour_;
    ++started_;
    rates_.push_back(rate);
    changed_.notify_all();
  }
  const Pieces pieces = b.pieces_for_text ? b.pieces_for_text(text) : b.pieces;
  const std::vector<WordMark> words = b.words_for_text && on_word ? b.words_for_text(text) : std::vector<WordMark>();
  size_t words_given = 0;
  uint64_t samples_given = 0;
  // Without pieces even an endless script ends at once, which also keeps the modulo below from
  // dividing by zero.
  for (size_t i = 0; i < pieces.size() || (b.endless && !pieces.empty()); ++i) {
    if (b.pause.count() > 0) std::this_thread::sleep_for(b.pause);
    const std::vector<float>& piece = pieces[i % pieces.size()];
    // Counted before the piece is given: with pieces of 3 and 5 samples, a word starting at sample
    // 3 fails 3 < 3 and waits for the second piece, where 3 < 8 holds.
    samples_given += piece.size();
    while (words_given < words.size() && words[words_given].first_sample < samples_given) on_word(words[words_given++]);
    if (on_samples(piece) == SinkAction::kStop) {
      std::lock_guard<std::mutex> lock(mu_);
      ++stopped_;
      changed_.notify_all();
      return Cancelled();
    }
  }
  while (words_given < words.size()) on_word(words[words_given++]);
  // A synthesis that ends here is not counted in stopped_, so WaitUntilAllStopped() waits out its
  // timeout after one.
  return b.error;
}

bool ScriptedEngine::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // `done` must read the fields directly, since started() and the like would lock mu_ a second
  // time.
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, done);
}

bool ScriptedEngine::WaitForStarts(int n, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return started_ >= n; }, timeout);
}

bool ScriptedEngine::WaitForStops(int n, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return stopped_ >= n; }, timeout);
}

bool ScriptedEngine::WaitUntilAllStopped(std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return stopped_ == started_; }, timeout);
}

int ScriptedEngine::started() {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

int ScriptedEngine::stopped() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

std::vector<double> ScriptedEngine::rates() {
  std::lock_guard<std::mutex> lock(mu_);
  return rates_;
}

std::vector<float> Ramp(size_t count, size_t first) {
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = static_cast<float>((first + i) % 65536) / 65536.0f - 0.5f;
  return samples;
}

Pieces RampPieces(const std::vector<size_t>& sizes) {
  Pieces pieces;
  size_t first = 0;
  for (size_t n : sizes) {
    pieces.push_back(Ramp(n, first));
    first += n;
  }
  return pieces;
}

std::vector<WordMark> EvenWordMarks(std::string_view text, size_t samples) {
  std::vector<WordMark> marks;
  for (size_t at = 0; at < text.size();) {
    // The last word ends at text.size(); two spaces in a row give an empty mark.
    const size_t end = std::min(text.find(' ', at), text.size());
    marks.push_back(WordMark{.text_start = at, .text_end = end});
    at = end + 1;
  }
  for (size_t i = 0; i < marks.size(); ++i) {
    // Multiplying before dividing leaves no gaps: 3 words over 8 samples get 0 to 2, 2 to 5 and 5
    // to 8.
    marks[i].first_sample = i * samples / marks.size();
    marks[i].end_sample = (i + 1) * samples / marks.size();
  }
  return marks;
}

}  // namespace tts_server::testing_support
