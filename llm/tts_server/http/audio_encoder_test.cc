/*
 * Checks the encoders from outside, through MakeAudioEncoder, Encode and Finish. The main test
 * encodes a 2.5 second sine in each format and has ffprobe judge codec, rate, channels and length;
 * it is skipped where ffprobe is absent. The others need no tool: they check the names, the exact
 * PCM bytes and the range of input rates.
 */
#include "llm/tts_server/http/audio_encoder.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "llm/tts_server/testing/decoder_probe.h"

namespace tts_server::http {
namespace {

// A 440 Hz tone at half scale, well away from the clipping limit.
std::vector<float> Sine(int rate, double seconds) {
  std::vector<float> samples(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / rate));
  }
  return samples;
}

struct FormatCase {
  AudioFormat format;
  const char* codec;  // as ffprobe names it
  int rate;
  double tolerance_seconds;  // codec padding: MP3 and AAC add priming frames
};

constexpr FormatCase kCases[] = {
    {AudioFormat::kMp3, "mp3", 24000, 0.12},       {AudioFormat::kOpus, "opus", 48000, 0.03},
    {AudioFormat::kAac, "aac", 24000, 0.12},       {AudioFormat::kFlac, "flac", 24000, 0.01},
    {AudioFormat::kWav, "pcm_s16le", 24000, 0.01}, {AudioFormat::kPcm, "pcm_s16le", 24000, 0.01},
};

// Each format, fed in 20 ms pieces from the engines' two rates, decodes with
// ffprobe to the length that went in; and audio leaves before the end (the
// stream is sent as it is made).
TEST(AudioEncoder, EveryFormatDecodesToTheInputDurationAndStreams) {
  if (!tts_http_test::HaveFfprobe()) GTEST_SKIP() << "ffprobe (Debian package ffmpeg) is not installed";
  for (const FormatCase& c : kCases) {
    for (int input_rate : {16000, 22050}) {
      SCOPED_TRACE(std::string(FormatName(c.format)) + " from " + std::to_string(input_rate) + " Hz");
      auto encoder = MakeAudioEncoder(c.format, input_rate);
      ASSERT_TRUE(encoder.ok()) << encoder.error().text();
      const std::vector<float> input = Sine(input_rate, 2.5);
      std::string bytes;
      // 320 samples at 16000 Hz and 441 at 22050 Hz, so 2.5 seconds make 125 calls at either rate.
      const size_t piece = static_cast<size_t>(input_rate / 50);
      for (size_t at = 0; at < input.size(); at += piece) {
        const size_t n = std::min(piece, input.size() - at);
        // A tts::Error is true when something failed, so ASSERT_FALSE means success.
        ASSERT_FALSE((*encoder)->Encode(std::span(input).subspan(at, n), bytes));
      }
      const size_t before_finish = bytes.size();
      ASSERT_FALSE((*encoder)->Finish(bytes));
      EXPECT_GT(before_finish, bytes.size() / 2) << "most of the stream should exist before Finish";

      const std::string path = ::testing::TempDir() + "encoded." + std::string(FormatName(c.format));
      // The temporary stream closes at the end of the statement, so the file is complete before
      // ffprobe opens it.
      std::ofstream(path, std::ios::binary) << bytes;
      // Bare PCM has no header to read the rate and sample format from, so the helper is told.
      auto decoded = tts_http_test::DecodeWithFfprobe(path, c.format == AudioFormat::kPcm);
      ASSERT_TRUE(decoded.has_value()) << "ffprobe could not decode " << path;
      EXPECT_EQ(decoded->codec, c.codec);
      EXPECT_EQ(decoded->sample_rate, c.rate);
      EXPECT_EQ(decoded->channels, 1);
      EXPECT_NEAR(decoded->seconds, 2.5, c.tolerance_seconds);
    }
  }
}

TEST(AudioEncoder, FormatNamesReadBackAndUnknownOnesAreRefused) {
  for (const FormatCase& c : kCases) EXPECT_EQ(ParseAudioFormat(FormatName(c.format)), c.format);
  for (const char* bad : {"", "MP3", "ogg", "mp3 ", "pcm16"}) EXPECT_EQ(ParseAudioFormat(bad), std::nullopt) << bad;
}

TEST(AudioEncoder, PcmIsSixteenBitLittleEndianAndClipped) {
  // The input rate equals the encoded rate, so no filter touches the samples and exact values can
  // be expected.
  auto encoder = MakeAudioEncoder(AudioFormat::kPcm, 24000);
  ASSERT_TRUE(encoder.ok());
  std::string bytes;
  const float samples[] = {0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.5f};
  ASSERT_FALSE((*encoder)->Encode(samples, bytes));
  ASSERT_FALSE((*encoder)->Finish(bytes));
  // Six samples of two bytes, and no header.
  ASSERT_EQ(bytes.size(), 12u);
  auto at = [&](int i) {
    return static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  };
  EXPECT_EQ(at(0), 0);
  EXPECT_EQ(at(1), 32767);
  EXPECT_EQ(at(2), -32767);
  EXPECT_EQ(at(3), 32767);
  EXPECT_EQ(at(4), -32767);
  // 0.5 * 32767 is 16383.5, which rounds to the even neighbour.
  EXPECT_EQ(at(5), 16384);
}

TEST(AudioEncoder, RefusesAnInputRateOutsideTheSupportedRange) {
  EXPECT_FALSE(MakeAudioEncoder(AudioFormat::kMp3, 0).ok());
  EXPECT_FALSE(MakeAudioEncoder(AudioFormat::kMp3, 1000000).ok());
}

}  // namespace
}  // namespace tts_server::http
