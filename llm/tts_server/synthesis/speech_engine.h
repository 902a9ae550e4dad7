#ifndef LLM_TTS_SERVER_SYNTHESIS_SPEECH_ENGINE_H_
#define LLM_TTS_SERVER_SYNTHESIS_SPEECH_ENGINE_H_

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

  // True when a synthesis of the same text, voice and rate, started with
  // rand() seeded alike and nothing else drawing from it, always gives the
  // same samples whatever ran before: a piece can then be spoken in turns
  // that each start it again and drop what was already given (SampleWindow).
  virtual bool repeatable() const { return false; }
};

// Carries 16-bit samples from an engine library's C callback to a
// SampleCallback: converts them to floats, remembers a request to stop, and
// keeps exceptions from crossing the library's C frames. One per synthesis;
// used on the synthesizing thread only.
class Pcm16Relay {
 public:
  // `engine_name` prefixes the relay's own error texts.
  Pcm16Relay(const SampleCallback& on_samples, std::string_view engine_name)
      : on_samples_(on_samples), engine_name_(engine_name) {}

  // Hands `count` samples on. Returns false when the synthesis must stop:
  // the callback asked to, threw, or the relay had already ended.
  bool Deliver(const short* samples, size_t count) noexcept;

  // Records a failure of the engine's own; the synthesis must stop.
  void Fail(tts::Error error) { error_ = std::move(error); }

  // How the synthesis ended so far: the failure, Cancelled() after a stop,
  // or no error.
  tts::Error Outcome() const;

 private:
  const SampleCallback& on_samples_;
  std::string_view engine_name_;
  std::vector<float> buffer_;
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
