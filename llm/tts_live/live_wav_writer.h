#ifndef LLM_TTS_LIVE_LIVE_WAV_WRITER_H_
#define LLM_TTS_LIVE_LIVE_WAV_WRITER_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "llm/base/error.h"
#include "llm/base/wav_file.h"
#include "llm/tts_live/output_file.h"

namespace tts {

// The header for a WAV stream whose length is unknown when it starts and
// cannot be filled in afterwards (a pipe): WavHeader's, with the RIFF and
// data sizes at their largest, 0xFFFFFFFF. Players reading a pipe then take
// samples until the stream ends; a size of 0, the other common choice,
// makes some of them (SoX's play among them) read no sample at all. Pure.
std::array<uint8_t, kWavHeaderSize> StreamingWavHeader(int32_t sample_rate);

// Writes a live call's audio (32-bit float mono samples, as they come) as
// a WAV file (WavHeader's format) while it arrives: the file is opened by
// Open or the first audio, the header written for that audio's sample rate,
// the bytes appended unchanged. A seekable file gets its sizes at Finish; a
// stream gets StreamingWavHeader. Used from one thread.
class LiveWavWriter {
 public:
  // Opens the output; called once, by Open or the first Append.
  using Opener = std::function<Result<std::unique_ptr<OutputFile>>()>;

  explicit LiveWavWriter(Opener open);

  // Opens the file now, writing nothing yet, so that a place that cannot
  // be written fails before any audio comes. Returns the opener's error.
  // Idempotent.
  Error Open();

  // Appends `audio`; the first call opens the file if Open did not, and
  // writes the header with `sample_rate` (later rates are not looked at).
  // Returns the first failure: the opener's, or "writing header: <cause>",
  // "writing data: <cause>"; after one, every call returns it and writes
  // nothing.
  Error Append(int32_t sample_rate, std::string_view audio);

  // Whether audio was appended (the header is written).
  bool has_audio() const { return has_audio_; }
  int32_t sample_rate() const { return sample_rate_; }
  uint64_t audio_bytes() const { return audio_bytes_; }

  // Puts the final sizes into a seekable file's header and commits it;
  // returns its path (a stream's name), or the first failure (after which
  // the file is discarded): an earlier one, "writing header: <cause>",
  // Commit's error, or "no audio to write" when nothing was appended. Call
  // once.
  Result<std::string> Finish();

  // Removes an unfinished file. Idempotent.
  void Discard();

 private:
  Opener open_;
  std::unique_ptr<OutputFile> file_;
  int32_t sample_rate_ = 0;
  uint64_t audio_bytes_ = 0;
  bool has_audio_ = false;
  bool finished_ = false;
  Error error_;
};

}  // namespace tts

#endif  // LLM_TTS_LIVE_LIVE_WAV_WRITER_H_
