/*
 * Checks the encoders by decoding what they produce with ffprobe and ffmpeg and measuring the
 * result, not by comparing bytes with stored output. The main path is a 440 Hz sine fed in 20 ms
 * pieces, written to a temporary file, decoded, then judged on rate, length, pitch and loudness.
 * Tests with exact expectations instead feed a few chosen samples and read the bytes directly. The
 * others cover names, media types and refusals, and hold the factories to the same reasons as the
 * check functions.
 */
#include "llm/tts_server/audio/audio_encoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llm/tts_server/testing/decoder_probe.h"

namespace tts_server {
namespace {

// The peak of 0.5 stays clear of clipping, so loudness can be compared after decoding. The length
// is rate * seconds, cut to a whole number: 2.5 s is 40000 samples at 16000 Hz and 55125 at 22050
// Hz.
std::vector<float> Sine(int rate, double seconds) {
  std::vector<float> samples(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / rate));
  }
  return samples;
}

// What a decoder must report for a format at its default output rate, whatever the input rate was.
struct FormatCase {
  AudioFormat format;
  const char* codec;  // as ffprobe names it
  int rate;
  double tolerance_seconds;  // codec padding: MP3 and AAC add priming frames
};

// The formats other than G.711, which has its own tables below. The name round-trip test walks
// this table too, so a format added here is covered there as well.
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
      // 320 samples at 16000 Hz and 441 at 22050 Hz. The std::min below lets the last piece be
      // shorter when the input is not a multiple of this.
      const size_t piece = static_cast<size_t>(input_rate / 50);
      for (size_t at = 0; at < input.size(); at += piece) {
        const size_t n = std::min(piece, input.size() - at);
        // A tts::Error converts to true when it holds a failure, so ASSERT_FALSE means the call
        // succeeded. Encode appends, so `bytes` gathers the whole stream.
        ASSERT_FALSE((*encoder)->Encode(std::span(input).subspan(at, n), bytes));
      }
      const size_t before_finish = bytes.size();
      ASSERT_FALSE((*encoder)->Finish(bytes));
      // An encoder that held its audio back until Finish would decode correctly and fail only
      // here.
      EXPECT_GT(before_finish, bytes.size() / 2) << "most of the stream should exist before Finish";

      const std::string path = ::testing::TempDir() + "encoded." + std::string(FormatName(c.format));
      // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
      // file before ffprobe opens it.
      std::ofstream(path, std::ios::binary) << bytes;
      auto decoded = tts_http_test::DecodeWithFfprobe(path, c.format == AudioFormat::kPcm);
      ASSERT_TRUE(decoded.has_value()) << "ffprobe could not decode " << path;
      EXPECT_EQ(decoded->codec, c.codec);
      EXPECT_EQ(decoded->sample_rate, c.rate);
      EXPECT_EQ(decoded->channels, 1);
      EXPECT_NEAR(decoded->seconds, 2.5, c.tolerance_seconds);
    }
  }
}

// Feeds `input` in 20 ms pieces and finishes the stream.
std::string EncodeInPieces(AudioEncoder& encoder, int input_rate, const std::vector<float>& input) {
  std::string bytes;
  const size_t piece = static_cast<size_t>(input_rate / 50);
  for (size_t at = 0; at < input.size(); at += piece) {
    const size_t n = std::min(piece, input.size() - at);
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and do not
    // compile in a function that returns one. A failure is recorded and the loop carries on.
    EXPECT_FALSE(encoder.Encode(std::span(input).subspan(at, n), bytes));
  }
  EXPECT_FALSE(encoder.Finish(bytes));
  return bytes;
}

// Decodes `path` with ffmpeg to 16-bit samples at the file's own rate;
// `raw_input` is ffmpeg's input options for a file without a header
// ("-f mulaw -ar 8000 ..."), empty for one that has one. nullopt when ffmpeg
// fails.
std::optional<std::vector<int16_t>> DecodeWithFfmpeg(const std::string& path, const std::string& raw_input) {
  // The loops reuse one path per format, so the output file may exist already; -y makes ffmpeg
  // overwrite it instead of asking.
  const std::string out = path + ".s16";
  const std::string command =
      "ffmpeg -v error -y " + raw_input + " -i '" + path + "' -f s16le -c:a pcm_s16le '" + out + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  // Low byte first. The uint8_t casts matter where char is signed: a low byte of 0xFF would
  // otherwise extend to all ones and wipe out the high byte. Bytes 0x01 0x80 give 0x8001, which is
  // -32767.
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] =
        static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return samples;
}

// The frequency of a tone from its upward zero crossings, away from the
// resampler's edges.
double ToneFrequency(const std::vector<int16_t>& samples, int rate) {
  // A tenth of a second is skipped at each end. The loop tests i + edge and not size - edge, which
  // would wrap around for an input shorter than the edge.
  const size_t edge = static_cast<size_t>(rate / 10);
  int crossings = 0;
  size_t first = 0, last = 0;
  for (size_t i = edge + 1; i + edge < samples.size(); ++i) {
    // Zero counts as the upper side, so a wave passing exactly through 0 is counted once.
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  // One crossing spans no period, and first == last would divide by zero below.
  if (crossings < 2) return 0;
  // n crossings enclose n - 1 periods. At 8000 Hz, 1012 crossings whose first and last lie 18382
  // samples apart give 1011 * 8000 / 18382, about 440.
  return (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first);
}

// Root mean square in 16-bit units, summed in double because the squares of a few full-scale
// samples already overflow an int. Empty input gives 0.
double Rms(const std::vector<int16_t>& samples) {
  double sum = 0;
  for (int16_t s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Separates the rate asked for from the rate expected, so that 0 can be tested as a request. A
// null ffmpeg_format also selects the branch that reads the rate from the file's header.
struct ChosenRateCase {
  AudioFormat format;
  int output_rate;            // as asked; 0 for the format's default
  int rate;                   // as decoded
  const char* ffmpeg_format;  // for headerless output; nullptr for WAV
};

// pcm at 24000 Hz is absent because that is its default, which kCases already covers.
constexpr ChosenRateCase kChosenRateCases[] = {
    {AudioFormat::kMulaw, 0, 8000, "mulaw"},    {AudioFormat::kMulaw, 8000, 8000, "mulaw"},
    {AudioFormat::kAlaw, 0, 8000, "alaw"},      {AudioFormat::kAlaw, 8000, 8000, "alaw"},
    {AudioFormat::kWav, 8000, 8000, nullptr},   {AudioFormat::kWav, 16000, 16000, nullptr},
    {AudioFormat::kWav, 22050, 22050, nullptr}, {AudioFormat::kWav, 24000, 24000, nullptr},
    {AudioFormat::kWav, 44100, 44100, nullptr}, {AudioFormat::kWav, 48000, 48000, nullptr},
    {AudioFormat::kPcm, 8000, 8000, "s16le"},   {AudioFormat::kPcm, 16000, 16000, "s16le"},
    {AudioFormat::kPcm, 22050, 22050, "s16le"}, {AudioFormat::kPcm, 44100, 44100, "s16le"},
    {AudioFormat::kPcm, 48000, 48000, "s16le"},
};

// The telephone formats and every chosen rate, from the engines' two rates:
// ffmpeg decodes them to the input's length at the rate asked (WAV's header
// says it, as ffprobe reads it), with the tone's pitch and loudness intact;
// G.711 decoded by the other law, a wrong rate or a wrong length would not.
TEST(AudioEncoder, ChosenRatesAndG711DecodeToTheInputsLengthPitchAndLoudness) {
  if (!tts_http_test::HaveFfprobe()) GTEST_SKIP() << "ffmpeg (Debian package ffmpeg) is not installed";
  for (const ChosenRateCase& c : kChosenRateCases) {
    for (int input_rate : {16000, 22050}) {
      SCOPED_TRACE(std::string(FormatName(c.format)) + " at " + std::to_string(c.output_rate) + " Hz from " +
                   std::to_string(input_rate) + " Hz");
      EXPECT_EQ(EncodedSampleRate(c.format, c.output_rate), c.rate);
      auto encoder = MakeAudioEncoder(c.format, input_rate, c.output_rate);
      ASSERT_TRUE(encoder.ok()) << encoder.error().text();
      const std::vector<float> input = Sine(input_rate, 2.5);
      const std::string bytes = EncodeInPieces(**encoder, input_rate, input);
      const std::string path = ::testing::TempDir() + "chosen_rate." + std::string(FormatName(c.format));
      std::ofstream(path, std::ios::binary) << bytes;

      std::string raw_input;
      if (c.ffmpeg_format == nullptr) {
        auto probed = tts_http_test::DecodeWithFfprobe(path, false);
        ASSERT_TRUE(probed.has_value()) << "ffprobe could not decode " << path;
        EXPECT_EQ(probed->codec, "pcm_s16le");
        EXPECT_EQ(probed->sample_rate, c.rate);
        EXPECT_EQ(probed->channels, 1);
      } else {
        // Without a header ffmpeg believes the rate given here, so an encoder running at another
        // rate shows up in length and pitch. Bytes made at 16000 Hz but read as 8000 Hz would give
        // 40000 samples instead of 20000, and a 220 Hz tone.
        raw_input = std::string("-f ") + c.ffmpeg_format + " -ar " + std::to_string(c.rate) + " -ch_layout mono";
      }
      auto decoded = DecodeWithFfmpeg(path, raw_input);
      ASSERT_TRUE(decoded.has_value()) << "ffmpeg could not decode " << path;
      // Within one sample of the input's length.
      EXPECT_NEAR(static_cast<double>(decoded->size()), 2.5 * c.rate, 1.0);
      EXPECT_NEAR(ToneFrequency(*decoded, c.rate), 440.0, 2.0);
      // A 0.5 sine: 0.5 / sqrt(2) of full scale, give or take G.711's steps.
      EXPECT_NEAR(Rms(*decoded), 0.5 / std::numbers::sqrt2 * 32767, 300.0);
    }
  }
}

TEST(AudioEncoder, G711FormatsHaveTheirNamesMediaTypesAndTelephoneRate) {
  struct Case {
    AudioFormat format;
    const char* name;
    const char* content_type;
  };
  // Hides the file-level kCases inside this test.
  constexpr Case kCases[] = {{AudioFormat::kMulaw, "mulaw", "audio/basic"},
                             {AudioFormat::kAlaw, "alaw", "audio/x-alaw-basic"}};
  for (const Case& c : kCases) {
    EXPECT_EQ(ParseAudioFormat(c.name), c.format);
    EXPECT_EQ(FormatName(c.format), c.name);
    EXPECT_EQ(ContentType(c.format), c.content_type);
    EXPECT_EQ(EncodedSampleRate(c.format), 8000);
  }
}

TEST(AudioEncoder, OutputRatesAFormatDoesNotOfferAreRefusedNamingTheRate) {
  struct Case {
    AudioFormat format;
    int rate;
  };
  // Includes rates that other formats do offer, such as 48000 for mp3 and 24000 for opus, so one
  // list shared by all formats would not pass.
  constexpr Case kRefused[] = {
      {AudioFormat::kWav, 11025},   {AudioFormat::kPcm, 96000},  {AudioFormat::kPcm, -8000},
      {AudioFormat::kMulaw, 16000}, {AudioFormat::kAlaw, 48000}, {AudioFormat::kMp3, 48000},
      {AudioFormat::kOpus, 24000},  {AudioFormat::kFlac, 44100}, {AudioFormat::kAac, 16000},
  };
  for (const Case& c : kRefused) {
    SCOPED_TRACE(std::string(FormatName(c.format)) + " at " + std::to_string(c.rate));
    const tts::Error err = CheckSampleRate(c.format, c.rate);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.code(), tts::StatusCode::kInvalidArgument);
    EXPECT_NE(err.reason().find(std::to_string(c.rate) + " Hz"), std::string::npos) << err.reason();
    EXPECT_NE(err.reason().find(FormatName(c.format)), std::string::npos) << err.reason();
    // The input rate is a supported one, so only the output rate can cause the refusal, and its
    // reason must match CheckSampleRate's word for word.
    auto encoder = MakeAudioEncoder(c.format, 22050, c.rate);
    ASSERT_FALSE(encoder.ok());
    EXPECT_EQ(encoder.error().reason(), err.reason());
  }
  // A compressed format's own rate, or none, is what it sends anyway.
  constexpr Case kAccepted[] = {{AudioFormat::kMp3, 0},     {AudioFormat::kMp3, 24000}, {AudioFormat::kOpus, 48000},
                                {AudioFormat::kAac, 24000}, {AudioFormat::kFlac, 0},    {AudioFormat::kPcm, 44100}};
  for (const Case& c : kAccepted) {
    SCOPED_TRACE(std::string(FormatName(c.format)) + " at " + std::to_string(c.rate));
    EXPECT_FALSE(CheckSampleRate(c.format, c.rate)) << CheckSampleRate(c.format, c.rate).text();
    EXPECT_TRUE(MakeAudioEncoder(c.format, 16000, c.rate).ok());
  }
}

TEST(AudioEncoder, FormatNamesReadBackAndUnknownOnesAreRefused) {
  for (const FormatCase& c : kCases) EXPECT_EQ(ParseAudioFormat(FormatName(c.format)), c.format);
  // Matching is exact: no case folding, trimming, aliases or prefixes.
  for (const char* bad : {"", "MP3", "ogg", "mp3 ", "pcm16"}) EXPECT_EQ(ParseAudioFormat(bad), std::nullopt) << bad;
}

TEST(AudioEncoder, PcmIsSixteenBitLittleEndianAndClipped) {
  // Input at pcm's default output rate needs no resampling, so exact values can be expected below.
  auto encoder = MakeAudioEncoder(AudioFormat::kPcm, 24000);
  ASSERT_TRUE(encoder.ok());
  std::string bytes;
  const float samples[] = {0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.5f};
  ASSERT_FALSE((*encoder)->Encode(samples, bytes));
  ASSERT_FALSE((*encoder)->Finish(bytes));
  ASSERT_EQ(bytes.size(), 12u);
  auto at = [&](int i) {
    return static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  };
  EXPECT_EQ(at(0), 0);
  EXPECT_EQ(at(1), 32767);
  // The scale is 32767 in both directions, so -1 maps to -32767 and -32768 is not reached, even by
  // clipped input.
  EXPECT_EQ(at(2), -32767);
  EXPECT_EQ(at(3), 32767);
  EXPECT_EQ(at(4), -32767);
  // 0.5 * 32767 is 16383.5; truncation would give 16383.
  EXPECT_EQ(at(5), 16384);
}

// Rebuilds each float from its four bytes, lowest first, so the result does not depend on the
// host's byte order. Bytes 00 00 80 3F become 0x3F800000, which is 1.0.
std::vector<float> FloatsOf(const std::string& bytes) {
  std::vector<float> samples(bytes.size() / sizeof(float));
  for (size_t i = 0; i < samples.size(); ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[4 * i + b])) << (8 * b);
    samples[i] = std::bit_cast<float>(bits);
  }
  return samples;
}

// At the input's rate the samples go out as they came, beyond [-1, 1] too.
TEST(AudioEncoder, FloatAtTheInputRateIsTheSamplesUnchanged) {
  // 2 and -3.5 would show clipping, and 1e-7 would become 0 on a detour through 16-bit samples.
  const std::vector<float> samples = {0.0f, 0.25f, -1.0f, 2.0f, -3.5f, 1e-7f};
  for (int output_rate : {0, 22050}) {
    SCOPED_TRACE(output_rate);
    auto encoder = MakeFloatEncoder(22050, output_rate);
    ASSERT_TRUE(encoder.ok()) << encoder.error().text();
    std::string bytes;
    ASSERT_FALSE((*encoder)->Encode(samples, bytes));
    ASSERT_FALSE((*encoder)->Finish(bytes));
    EXPECT_EQ(FloatsOf(bytes), samples);
  }
}

// Resampled float keeps the input's length, pitch and loudness at the rate
// asked; rates pcm does not offer are refused as for the other formats.
TEST(AudioEncoder, FloatIsResampledToTheRatesPcmOffers) {
  // 22050 is left to the test above, where it equals the input rate.
  for (int output_rate : {8000, 16000, 24000, 44100, 48000}) {
    for (int input_rate : {16000, 22050}) {
      SCOPED_TRACE(std::to_string(output_rate) + " Hz from " + std::to_string(input_rate) + " Hz");
      auto encoder = MakeFloatEncoder(input_rate, output_rate);
      ASSERT_TRUE(encoder.ok()) << encoder.error().text();
      const std::vector<float> decoded = FloatsOf(EncodeInPieces(**encoder, input_rate, Sine(input_rate, 2.5)));
      EXPECT_NEAR(static_cast<double>(decoded.size()), 2.5 * output_rate, 1.0);
      // Converted to 16-bit only so that the helpers can measure it. The cast does not clip, but a
      // 0.5 sine peaks near 16384 and leaves ample room for resampler ripple.
      std::vector<int16_t> ints(decoded.size());
      std::transform(decoded.begin(), decoded.end(), ints.begin(),
                     [](float s) { return static_cast<int16_t>(std::lrintf(s * 32767.0f)); });
      EXPECT_NEAR(ToneFrequency(ints, output_rate), 440.0, 2.0);
      // The expected value is about 11585, so 300 allows some 2.6 percent.
      EXPECT_NEAR(Rms(ints), 0.5 / std::numbers::sqrt2 * 32767, 300.0);
    }
  }
  for (int refused : {11025, 96000, -16000}) {
    SCOPED_TRACE(refused);
    const tts::Error err = CheckFloatSampleRate(refused);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.code(), tts::StatusCode::kInvalidArgument);
    EXPECT_EQ(err.reason(),
              std::to_string(refused) + " Hz is not offered for float32 (8000, 16000, 22050, 24000, 44100 or 48000)");
    auto encoder = MakeFloatEncoder(16000, refused);
    ASSERT_FALSE(encoder.ok());
    EXPECT_EQ(encoder.error().reason(), err.reason());
  }
  // No output rate is given, so this refusal comes from the input rate, which is checked even when
  // nothing needs resampling.
  EXPECT_FALSE(MakeFloatEncoder(4000).ok());
}

// Both calls leave the output rate at its default, so the input rate alone must cause the refusal.
TEST(AudioEncoder, RefusesAnInputRateOutsideTheSupportedRange) {
  EXPECT_FALSE(MakeAudioEncoder(AudioFormat::kMp3, 0).ok());
  EXPECT_FALSE(MakeAudioEncoder(AudioFormat::kMp3, 1000000).ok());
}

}  // namespace
}  // namespace tts_server
