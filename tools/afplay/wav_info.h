#ifndef TOOLS_AFPLAY_WAV_INFO_H_
#define TOOLS_AFPLAY_WAV_INFO_H_

#include <cstdint>
#include <istream>
#include <string>

#include "llm/base/error.h"

namespace afplay {

// What a WAV file's header says about its audio.
struct WavInfo {
  uint16_t format_tag = 0;  // 1 = integer PCM, 3 = IEEE float, 0xFFFE = extensible
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;
  uint64_t data_bytes = 0;

  // Seconds of audio in the data chunk.
  double DurationSeconds() const;
  // E.g. "32-bit float, mono, 24000 Hz, 2.500 s".
  std::string Describe() const;
};

// Reads the RIFF/WAVE chunk headers from `in` (positioned at the start of a
// file of `file_size` bytes), skipping unknown chunks, and checks them: the
// RIFF and WAVE tags, a "fmt " chunk before "data", a known format, at least
// one channel, a positive sample rate, a sample width of 8 to 64 bits, and a
// data chunk that the file holds whole. Reads no audio. Returns the header's
// values, or an error naming what is wrong. Thread-compatible.
tts::Result<WavInfo> ReadWavInfo(std::istream& in, uint64_t file_size);

}  // namespace afplay

#endif  // TOOLS_AFPLAY_WAV_INFO_H_
