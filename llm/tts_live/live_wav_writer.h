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
// a WAV file (WavHeader's format) while it arrives: the file is opened at
// the first audio, the header written for that audio's sample rate, the
// bytes appended unchanged. A seekable file gets its sizes at Finish; a
// stream gets StreamingWavHeader. Used from one thread.
class LiveWavWriter {
 public:
  // Opens the output; called once, at the first Append.
  using Opener = std::function<Result<std::unique_ptr<OutputFile>>()>;

  explicit LiveWavWriter(Opener open);

  // Appends `audio`; the first call opens the file and writes the header
  // with `sample_rate` (later rates are not looked at). Returns the first
  // failure: the opener's, or "writing header: <cause>", "writing data:
  // <cause>"; after one, every call returns it and writes nothing.
  Error Append(int32_t sample_rate, std::string_view audio);

  // Whether a file was opened (an Append happened).
  bool started() const { return file_ != nullptr || committed_; }
  int32_t sample_rate() const { return sample_rate_; }
  uint64_t audio_bytes() const { return audio_bytes_; }

  // Puts the final sizes into a seekable file's header and commits it;
  // returns its path ("writing header: <cause>" or Commit's error after
  // discarding it). Fails when nothing was appended. Call once.
  Result<std::string> Finish();

  // Removes an unfinished file. Idempotent.
  void Discard();

 private:
  Opener open_;
  std::unique_ptr<OutputFile> file_;
  int32_t sample_rate_ = 0;
  uint64_t audio_bytes_ = 0;
  bool committed_ = false;
  Error error_;
};

}  // namespace tts

#endif  // LLM_TTS_LIVE_LIVE_WAV_WRITER_H_
