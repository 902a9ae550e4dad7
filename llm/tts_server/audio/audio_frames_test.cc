#include "llm/tts_server/audio/audio_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tts_server {
namespace {

TEST(MakeFrameShape, GivesWholeSamplesOrSaysWhatIsOffered) {
  const struct {
    int frame_ms;
    int rate;
    std::string silence;
    size_t frame_bytes;  // 0: refused with `refusal`
    const char* refusal;
  } cases[] = {
      {20, 8000, "\xFF", 160, ""},                   // a telephone frame of mu-law
      {10, 16000, std::string(2, '\0'), 320, ""},    // 16-bit PCM
      {60, 48000, std::string(4, '\0'), 11520, ""},  // float samples, the longest frame
      {20, 22050, std::string(2, '\0'), 882, ""},    // 441 samples
      {15, 22050, std::string(2, '\0'), 0, "frame_ms 15 at 22050 Hz is not a whole number of samples"},
      {9, 8000, "\xFF", 0, "frame_ms 9 is not offered (10 to 60)"},
      {61, 8000, "\xFF", 0, "frame_ms 61 is not offered (10 to 60)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame_ms) + " ms at " + std::to_string(c.rate));
    const tts::Result<FrameShape> shape = MakeFrameShape(c.frame_ms, c.rate, c.silence);
    if (c.frame_bytes == 0) {
      ASSERT_FALSE(shape.ok());
      EXPECT_EQ(shape.error().code(), tts::StatusCode::kInvalidArgument);
      EXPECT_EQ(shape.error().reason(), c.refusal);
      continue;
    }
    ASSERT_TRUE(shape.ok()) << shape.error().text();
    EXPECT_EQ(shape->frame_bytes, c.frame_bytes);
    EXPECT_EQ(shape->silence, c.silence);
  }
}

// However the stream is split, the frames are the stream cut at every
// frame_bytes, and the last is padded with whole silence samples.
TEST(AudioFrames, CutsEveryFrameExactlyAndPadsTheLastWithSilence) {
  const FrameShape shape{6, "\x01\x02"};         // three samples of two bytes a frame
  const std::string stream = "abcdefghijklmno";  // two frames and 3 bytes: 1.5 samples
  const std::vector<std::string> expected = {"abcdef", "ghijkl", std::string("mno") + "\x02\x01\x02"};
  const std::vector<std::vector<size_t>> splits = {
      {15}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {5, 2, 8}, {0, 12, 0, 3}};
  for (const auto& split : splits) {
    SCOPED_TRACE(::testing::PrintToString(split));
    AudioFrames frames(shape);
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t n : split) {
      frames.Add(std::string_view(stream).substr(at, n), out);
      at += n;
      EXPECT_EQ(frames.pending(), at % 6);
    }
    out.push_back(frames.Finish());
    EXPECT_EQ(out, expected);
  }
  AudioFrames exact(shape);
  std::vector<std::string> out;
  exact.Add("abcdef", out);
  EXPECT_EQ(exact.Finish(), "") << "a stream of whole frames has no padded one";
  EXPECT_EQ(out, std::vector<std::string>{"abcdef"});
}

}  // namespace
}  // namespace tts_server
