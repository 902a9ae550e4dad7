#ifndef LLM_TTS_SERVER_SYNTHESIS_SPEECH_ENGINE_H_
#define LLM_TTS_SERVER_SYNTHESIS_SPEECH_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/base/error.h"

namespace tts_server {

// What a sample callback asks of the synthesis that called it.
enum class SinkAction {
  kContinue,
  kStop,  // End the synthesis early; it then returns Cancelled().
};

// Receives one piece of synthesized audio: mono samples in [-1, 1] at the
// engine's sample rate for the voice in use. The span is valid only during the
// call. Runs on the synthesizing thread while the engine holds its lock, so it
// must be quick (hand the samples on, don't block on a slow consumer), must
// not call into the same engine, and must not throw.
using SampleCallback = std::function<SinkAction(std::span<const float> samples)>;

// Where one word of a synthesis's text is and when it is heard.
//
// The text: bytes [text_start, text_end) of the text given to the synthesis,
// the word as written without the punctuation before or after it: "Dr."
// gives "Dr", "\"42\"," gives "42", "café!" gives "café"; punctuation
// inside a word stays ("well-known", "3.5", "l'homme"). A word the engine
// speaks as several ("42" as "forty two", "Dr." as "doctor") is one mark
// covering the audio of all of them; a stretch of punctuation the engine
// speaks on its own ("%", "&") is a mark of its own; one it does not speak
// has none.
//
// The audio: samples [first_sample, end_sample), counted from the
// synthesis's first sample; the pauses around a word are not part of it.
// Marks come in the order of their audio and do not overlap.
struct WordMark {
  size_t text_start = 0;
  size_t text_end = 0;
  uint64_t first_sample = 0;
  uint64_t end_sample = 0;
  bool operator==(const WordMark&) const = default;
};

// Receives one word's mark, before any of the word's samples reach the
// synthesis's SampleCallback (a mark may come a little early: before samples
// that precede its word). Same rules as a SampleCallback: runs on the
// synthesizing thread with the engine's lock held, must be quick, must not
// call into the same engine, and must not throw.
using WordCallback = std::function<void(const WordMark& word)>;

// The error a synthesis returns when its callback asked it to stop. Always the
// same identity: recognise it with Error::Is, never by its text.
const tts::Error& Cancelled();

// A speech synthesizer for some set of engine voices. Implementations are
// thread-safe: concurrent calls are allowed (engines backed by libraries with
// process-wide state serialise them internally).
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  // The sample rate in Hz of the audio `voice` produces. Initialises the
  // engine on first use. Fails when the engine cannot be initialised or does
  // not know `voice`.
  virtual tts::Result<int> SampleRate(const std::string& voice) = 0;

  // Synthesizes `text` with `voice` at `rate` (1 = the voice's normal speed, 2
  // = twice as fast; must be finite and positive) and hands the samples to
  // `on_samples` piece by piece as they are produced. Returns no error once
  // all the text is spoken (an empty text gives no samples), Cancelled() when
  // `on_samples` returned kStop (it is not called again after that), or an
  // error saying what failed. Never calls `on_samples` after returning.
  virtual tts::Error Synthesize(const std::string& voice, std::string_view text, double rate,
                                const SampleCallback& on_samples) = 0;

  // Synthesize, also telling `on_word` of each word spoken (see WordMark),
  // before its audio. An empty `on_word` asks for no marks. This default
  // gives none: for an engine that cannot tell where its words are.
  virtual tts::Error SynthesizeWithWords(const std::string& voice, std::string_view text, double rate,
                                         const SampleCallback& on_samples, const WordCallback& on_word) {
    (void)on_word;
    return Synthesize(voice, text, rate, on_samples);
  }

  // True when a synthesis of the same text, voice and rate, started with
  // rand() seeded alike and nothing else drawing from it, always gives the
  // same samples whatever ran before: a piece can then be spoken in turns
  // that each start it again and drop what was already given (SampleWindow).
  virtual bool repeatable() const { return false; }
};

// Carries 16-bit samples from an engine library's C callback to a
// SampleCallback, and word marks to a WordCallback: converts the samples to
// floats, counts them, remembers a request to stop, and keeps exceptions
// from crossing the library's C frames. One per synthesis; used on the
// synthesizing thread only.
class Pcm16Relay {
 public:
  // `engine_name` prefixes the relay's own error texts. `on_word` (borrowed,
  // may be null or empty: no marks are wanted) receives the marks.
  Pcm16Relay(const SampleCallback& on_samples, std::string_view engine_name, const WordCallback* on_word = nullptr)
      : on_samples_(on_samples),
        on_word_(on_word != nullptr && *on_word ? on_word : nullptr),
        engine_name_(engine_name) {}

  // Hands `count` samples on. Returns false when the synthesis must stop:
  // the callback asked to, threw, or the relay had already ended.
  bool Deliver(const short* samples, size_t count) noexcept;

  // Hands a word's mark on (nothing when no marks are wanted). Returns false
  // when the synthesis must stop, as Deliver.
  bool Mark(const WordMark& word) noexcept;

  // True when the synthesis's caller wants word marks.
  bool wants_words() const { return on_word_ != nullptr; }

  // Samples handed on so far.
  uint64_t delivered() const { return delivered_; }

  // Records a failure of the engine's own; the synthesis must stop.
  void Fail(tts::Error error) { error_ = std::move(error); }

  // How the synthesis ended so far: the failure, Cancelled() after a stop,
  // or no error.
  tts::Error Outcome() const;

 private:
  const SampleCallback& on_samples_;
  const WordCallback* on_word_;
  std::string_view engine_name_;
  std::vector<float> buffer_;
  uint64_t delivered_ = 0;
  bool stopped_ = false;
  tts::Error error_;
};

// `samples` as little-endian 32-bit floats, the service's audio format on
// the wire. Pure and thread-safe.
std::string LittleEndianFloatBytes(std::span<const float> samples);

// The samples in `bytes`, little-endian 32-bit floats; a trailing partial
// sample is dropped. Pure and thread-safe.
std::vector<float> FloatsFromLittleEndianBytes(std::string_view bytes);

// No error for a usable speaking rate (finite and positive); otherwise an
// error naming the rate. Pure and thread-safe.
tts::Error CheckRate(double rate);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_SYNTHESIS_SPEECH_ENGINE_H_
