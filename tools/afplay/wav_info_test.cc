/*
 * Checks ReadWavInfo on files built in memory: the client's own format, a file with an extra
 * chunk, and a table of damaged files with their exact error texts. ClientWav builds a good file,
 * the tests edit its bytes at fixed header offsets, and Read parses the result with the string's
 * length as the file size.
 */
#include "tools/afplay/wav_info.h"

#include <sstream>

#include <gtest/gtest.h>

#include "llm/base/wav_file.h"

namespace afplay {
namespace {

// A file as the client writes it: its 44-byte header and `n` audio bytes.
std::string ClientWav(uint32_t n, int32_t rate) {
  const auto header = tts::WavHeader(n, rate);
  return std::string(header.begin(), header.end()) + std::string(n, '\0');
}

tts::Result<WavInfo> Read(const std::string& bytes) {
  std::istringstream in(bytes);
  return ReadWavInfo(in, bytes.size());
}

TEST(WavInfo, ReadsTheClientsFormat) {
  // 96000 bytes at 4 bytes a frame make 24000 frames, hence the 1.000 s below.
  tts::Result<WavInfo> info = Read(ClientWav(96000, 24000));
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->format_tag, 3);
  EXPECT_EQ(info->channels, 1);
  EXPECT_EQ(info->sample_rate, 24000u);
  EXPECT_EQ(info->bits_per_sample, 32);
  EXPECT_EQ(info->data_bytes, 96000u);
  EXPECT_EQ(info->Describe(), "32-bit float, mono, 24000 Hz, 1.000 s");
}

TEST(WavInfo, SkipsUnknownChunks) {
  // Offset 36 is where the format chunk ends: 12 + 8 + 16. The explicit length of 12 keeps the NUL
  // bytes: 8 of header, 3 of content, 1 of padding. Without skipping the pad, the parser would
  // read the data header one byte early.
  std::string wav = ClientWav(8, 16000);
  // Insert an odd-sized LIST chunk (padded to even) between fmt and data.
  wav.insert(36, std::string("LIST\x03\x00\x00\x00"
                             "abc\0",
                             12));
  tts::Result<WavInfo> info = Read(wav);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->data_bytes, 8u);
}

TEST(WavInfo, RejectsMalformedFiles) {
  const std::string good = ClientWav(16, 8000);
  // Overwrites bytes in place, so the length and all other fields stay as they were.
  auto with = [&](size_t offset, std::string bytes) {
    std::string w = good;
    w.replace(offset, bytes.size(), bytes);
    return w;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // Offsets 20, 22 and 34 hold the format tag, channel count and sample width. Cutting one byte
  // from the 60-byte file leaves 15 after the 44-byte header.
  const Case cases[] = {
      {"empty", "", "not a valid WAV file: shorter than a RIFF header"},
      {"not riff", with(0, "RIFX"), "not a valid WAV file: no RIFF tag"},
      {"not wave", with(8, "AVI "), "not a valid WAV file: no WAVE tag"},
      {"unknown format", with(20, std::string("\x02\x00", 2)), "not a valid WAV file: unknown sample format 2"},
      {"no channels", with(22, std::string("\x00\x00", 2)), "not a valid WAV file: no channels"},
      {"negative rate", ClientWav(16, -1), "not a valid WAV file: sample rate -1"},
      {"zero rate", ClientWav(16, 0), "not a valid WAV file: sample rate 0"},
      {"odd width", with(34, std::string("\x0c\x00", 2)), "not a valid WAV file: 12 bits per sample"},
      {"truncated audio", good.substr(0, good.size() - 1),
       "not a valid WAV file: data chunk of 16 bytes, but only 15 in the file"},
      {"header only", good.substr(0, 36), "not a valid WAV file: no data chunk"},
      {"data first", good.substr(0, 12) + good.substr(36), "not a valid WAV file: data chunk before format chunk"},
  };
  for (const Case& c : cases) {
    tts::Result<WavInfo> info = Read(c.bytes);
    // Stops on an accepted file, as the next line needs an error to read.
    ASSERT_FALSE(info.ok()) << c.name;
    EXPECT_EQ(info.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace afplay
