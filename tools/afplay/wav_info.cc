/*
 * Walks the chunk headers of a WAV stream to fill a WavInfo, then derives a duration and a
 * one-line summary from it. ReadWavInfo decodes fields with U16 and U32, and a failed check or
 * short read ends the walk with an error from Malformed. The walk stops at the data chunk's
 * header, so the audio stays unread.
 */
#include "tools/afplay/wav_info.h"

#include <array>
#include <cstdio>

namespace afplay {
namespace {

uint32_t U32(const unsigned char* p) {
  // Least significant byte first: C0 5D 00 00 gives 0x5DC0, or 24000. Widening each byte before
  // its shift keeps a high top byte out of a signed int's sign bit.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool ReadExactly(std::istream& in, unsigned char* out, size_t n) {
  in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
  return static_cast<size_t>(in.gcount()) == n;
}

tts::Error Malformed(const std::string& why) { return tts::Error::New("not a valid WAV file: " + why); }

}  // namespace

double WavInfo::DurationSeconds() const {
  const uint64_t frame_bytes = uint64_t{channels} * (bits_per_sample / 8);
  // A default-constructed WavInfo ends here with 0 instead of dividing by zero.
  if (frame_bytes == 0 || sample_rate == 0) return 0;
  // The integer division drops a partial last frame: 96000 bytes of 4-byte frames are 24000
  // frames, 1 s at 24000 Hz.
  return static_cast<double>(data_bytes / frame_bytes) / sample_rate;
}

std::string WavInfo::Describe() const {
  const char* kind = format_tag == 3 ? "float" : format_tag == 1 ? "integer" : "extensible";
  char text[160];
  std::snprintf(text, sizeof text, "%u-bit %s, %s, %u Hz, %.3f s", unsigned{bits_per_sample}, kind,
                channels == 1   ? "mono"
                : channels == 2 ? "stereo"
                                : "multichannel",
                unsigned{sample_rate}, DurationSeconds());
  std::string out = text;
  // The 12 is the length of "multichannel", which the format above has written for these counts;
  // six channels become "6 channels".
  if (channels > 2) out.replace(out.find("multichannel"), 12, std::to_string(channels) + " channels");
  return out;
}

tts::Result<WavInfo> ReadWavInfo(std::istream& in, uint64_t file_size) {
  std::array<unsigned char, 12> riff{};
  if (!ReadExactly(in, riff.data(), riff.size())) return Malformed("shorter than a RIFF header");
  if (std::string(riff.begin(), riff.begin() + 4) != "RIFF") return Malformed("no RIFF tag");
  if (std::string(riff.begin() + 8, riff.end()) != "WAVE") return Malformed("no WAVE tag");

  WavInfo info;
  bool have_format = false;
  uint64_t offset = riff.size();
  for (;;) {
    std::array<unsigned char, 8> chunk{};
    if (!ReadExactly(in, chunk.data(), chunk.size())) return Malformed("no data chunk");
    const std::string id(chunk.begin(), chunk.begin() + 4);
    const uint32_t size = U32(chunk.data() + 4);
    offset += chunk.size();
    if (id == "fmt ") {
      if (size < 16) return Malformed("format chunk too short");
      std::array<unsigned char, 16> fmt{};
      if (!ReadExactly(in, fmt.data(), fmt.size())) return Malformed("format chunk cut short");
      info.format_tag = U16(&fmt[0]);
      info.channels = U16(&fmt[2]);
      info.sample_rate = U32(&fmt[4]);
      info.bits_per_sample = U16(&fmt[14]);
      if (info.format_tag != 1 && info.format_tag != 3 && info.format_tag != 0xFFFE) {
        return Malformed("unknown sample format " + std::to_string(info.format_tag));
      }
      if (info.channels == 0) return Malformed("no channels");
      if (info.sample_rate == 0 || info.sample_rate > 0x7fffffff) {
        // The signed cast reports a stored 0xFFFFFFFF as -1.
        return Malformed("sample rate " + std::to_string(static_cast<int32_t>(info.sample_rate)));
      }
      if (info.bits_per_sample < 8 || info.bits_per_sample > 64 || info.bits_per_sample % 8 != 0) {
        return Malformed(std::to_string(info.bits_per_sample) + " bits per sample");
      }
      have_format = true;
      // Skips any format bytes past the 16 read, plus the pad byte after an odd size: a size of 18
      // skips 2.
      in.seekg(static_cast<std::streamoff>(size - 16 + (size & 1)), std::ios::cur);
    } else if (id == "data") {
      if (!have_format) return Malformed("data chunk before format chunk");
      // The offset now points at the first audio byte, and its 64 bits keep this sum from
      // wrapping.
      if (offset + size > file_size) {
        return Malformed("data chunk of " + std::to_string(size) + " bytes, but only " +
                         std::to_string(file_size - offset) + " in the file");
      }
      info.data_bytes = size;
      return info;
    } else {
      in.seekg(static_cast<std::streamoff>(size + (size & 1)), std::ios::cur);
    }
    // Keeps the offset in step with the stream: 12 + 8 + 16 puts the next header at 36.
    offset += size + (size & 1);
  }
}

}  // namespace afplay
