#ifndef LLM_TTS_SERVER_TESTING_SCRIPTED_ENGINE_H_
#define LLM_TTS_SERVER_TESTING_SCRIPTED_ENGINE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "llm/base/error.h"
#include "llm/tts_server/synthesis/speech_engine.h"

namespace tts_server::testing_support {

using Pieces = std::vector<std::vector<float>>;

// What a scripted engine does in each synthesis.
struct Behaviour {
  int sample_rate = 16000;
  tts::Error sample_rate_error;
  Pieces pieces;
  // When set, the pieces for the text, instead of `pieces`.
  std::function<Pieces(std::string_view text)> pieces_for_text;
  // When set, the word marks of the text (see WordMark), each given just
  // before the piece that holds its first sample (the rest at the end).
  std::function<std::vector<WordMark>(std::string_view text)> words_for_text;
  std::chrono::microseconds pause{0};  // before each piece
  bool endless = false;                // repeats the pieces until told to stop
  tts::Error error;                    // returned after the last piece
  // Tells the worker that each synthesis of a text gives the same pieces, so
  // that turns may cut a piece (SpeechEngine::repeatable).
  bool repeatable = false;
};

// An engine for tests that plays its Behaviour and records how each
// synthesis went. Thread-safe.
class ScriptedEngine final : public SpeechEngine {
 public:
  explicit ScriptedEngine(Behaviour behaviour = {})
      : repeatable_(behaviour.repeatable), behaviour_(std::move(behaviour)) {}

  void Set(Behaviour behaviour);

  tts::Result<int> SampleRate(const std::string& voice) override;
  tts::Error Synthesize(const std::string& voice, std::string_view text, double rate,
                        const SampleCallback& on_samples) override;
  tts::Error SynthesizeWithWords(const std::string& voice, std::string_view text, double rate,
                                 const SampleCallback& on_samples, const WordCallback& on_word) override;
  bool repeatable() const override { return repeatable_; }

  // Waits up to `timeout` for `done` (called under the engine's lock) to hold.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  bool WaitForStarts(int n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  bool WaitForStops(int n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Every synthesis started so far was told to stop.
  bool WaitUntilAllStopped(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  int started();
  int stopped();
  std::vector<double> rates();

 private:
  std::atomic<bool> repeatable_;
  std::mutex mu_;
  std::condition_variable changed_;
  Behaviour behaviour_;
  int started_ = 0;
  int stopped_ = 0;
  std::vector<double> rates_;
};

// Samples that differ from each other (up to 65536 of them), exactly
// representable, so that any loss, repetition or reordering shows.
std::vector<float> Ramp(size_t count, size_t first = 0);

// Consecutive stretches of one Ramp, of the given sizes.
Pieces RampPieces(const std::vector<size_t>& sizes);

// The marks of `text`'s words, split at each space (punctuation kept), that
// share `samples` samples evenly, in order.
std::vector<WordMark> EvenWordMarks(std::string_view text, size_t samples);

}  // namespace tts_server::testing_support

#endif  // LLM_TTS_SERVER_TESTING_SCRIPTED_ENGINE_H_
