/*
 * Checks the G.711 codec under both laws. A table of fixed codes pins the exact bytes, which
 * catches an encoder and decoder that are wrong in matching ways. Two sweeps over the whole 16-bit
 * range then bound the round-trip error and the order of the decoded values, and the last test
 * ties the float functions to the integer encoders.
 */
#include "llm/tts_server/audio/g711.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tts_server {
namespace {

uint8_t Encode(G711Law law, int16_t x) { return law == G711Law::kMulaw ? LinearToMulaw(x) : LinearToAlaw(x); }
int16_t Decode(G711Law law, uint8_t c) { return law == G711Law::kMulaw ? MulawToLinear(c) : AlawToLinear(c); }
const char* Name(G711Law law) { return law == G711Law::kMulaw ? "mu-law" : "A-law"; }

// Codes worked out by hand from the ITU-T segment tables.
TEST(G711, EncodesAndDecodesKnownValues) {
  struct Case {
    G711Law law;
    int16_t sample;
    uint8_t code;
    int16_t decoded;
  };
  // Mu-law 1000 by hand: biased 1132, exponent 3, mantissa 1, so 0x31 inverts to 0xCE; decoding
  // gives ((8 + 132) << 3) - 132 = 988.
  constexpr Case kCases[] = {
      {G711Law::kMulaw, 0, 0xFF, 0},          {G711Law::kMulaw, -1, 0x7F, 0},
      {G711Law::kMulaw, 32767, 0x80, 32124},  {G711Law::kMulaw, -32768, 0x00, -32124},
      {G711Law::kMulaw, 100, 0xF2, 104},      {G711Law::kMulaw, 1000, 0xCE, 988},
      {G711Law::kMulaw, -1000, 0x4E, -988},   {G711Law::kAlaw, 0, 0xD5, 8},
      {G711Law::kAlaw, -1, 0x55, -8},         {G711Law::kAlaw, 32767, 0xAA, 32256},
      {G711Law::kAlaw, -32768, 0x2A, -32256}, {G711Law::kAlaw, 100, 0xD3, 104},
      {G711Law::kAlaw, 1000, 0xFA, 1008},     {G711Law::kAlaw, -1000, 0x7A, -1008},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(Name(c.law)) + " " + std::to_string(c.sample));
    EXPECT_EQ(Encode(c.law, c.sample), c.code);
    // Decodes the table's code, not the encoder's result, so a failure shows which direction
    // broke.
    EXPECT_EQ(Decode(c.law, c.code), c.decoded);
  }
}

// Each segment's step, from the standard's decision values: the upper end of
// the segment's magnitudes (one's complement for negatives) in 16-bit units.
struct Segment {
  int last_magnitude;
  int step;
};
constexpr Segment kMulawSegments[] = {{123, 8},    {379, 16},   {891, 32},    {1915, 64},
                                      {3963, 128}, {8059, 256}, {16251, 512}, {32635, 1024}};
// The first two A-law segments share a step of 16, since the encoder starts halving only above
// magnitude 511.
constexpr Segment kAlawSegments[] = {{255, 16},   {511, 16},   {1023, 32},   {2047, 64},
                                     {4095, 128}, {8191, 256}, {16383, 512}, {32767, 1024}};

TEST(G711, RoundTripStaysWithinHalfTheSegmentsStep) {
  for (G711Law law : {G711Law::kMulaw, G711Law::kAlaw}) {
    SCOPED_TRACE(Name(law));
    const auto& segments = law == G711Law::kMulaw ? kMulawSegments : kAlawSegments;
    int failures = 0;
    for (int x = -32768; x <= 32767 && failures < 5; ++x) {
      // Folds as the encoder does, so -32768 becomes 32767 and stays within the A-law table.
      const int magnitude = x < 0 ? -x - 1 : x;
      const int decoded = Decode(law, Encode(law, static_cast<int16_t>(x)));
      if (magnitude > segments[7].last_magnitude) {
        // mu-law clips: the loudest code stands for everything beyond.
        EXPECT_EQ(decoded, x < 0 ? -32124 : 32124) << x;
        continue;
      }
      int step = 0;
      for (const Segment& s : segments) {
        if (magnitude <= s.last_magnitude) {
          step = s.step;
          break;
        }
      }
      // The bound is reached: A-law -16 folds to 15 and comes back as -8, exactly half a step of
      // 16 away.
      if (std::abs(x - decoded) > step / 2) {
        ADD_FAILURE() << x << " came back as " << decoded << ", more than half a step of " << step << " away";
        ++failures;
      }
      // Zero is exempt because mu-law -1 to -4 share the code 0x7F, which decodes to 0.
      if ((x < 0) != (decoded < 0) && decoded != 0) {
        ADD_FAILURE() << x << " came back as " << decoded << " with the other sign";
        ++failures;
      }
    }
  }
}

TEST(G711, DecodingIsMonotonicOverEverySampleAndEveryCodeIsItsOwnDecoding) {
  for (G711Law law : {G711Law::kMulaw, G711Law::kAlaw}) {
    SCOPED_TRACE(Name(law));
    int previous = Decode(law, Encode(law, -32768));
    // An int counter can pass 32767 and end the loop; an int16_t could not.
    for (int x = -32767; x <= 32767; ++x) {
      const int decoded = Decode(law, Encode(law, static_cast<int16_t>(x)));
      ASSERT_LE(previous, decoded) << "at " << x;
      previous = decoded;
    }
    for (int code = 0; code < 256; ++code) {
      // mu-law's negative zero (0x7F) decodes to 0, which encodes as 0xFF.
      if (law == G711Law::kMulaw && code == 0x7F) continue;
      EXPECT_EQ(Encode(law, Decode(law, static_cast<uint8_t>(code))), code) << "code " << code;
    }
  }
}

TEST(G711, FloatSamplesAreScaledClippedAndAppended) {
  struct Case {
    float sample;
    int16_t linear;
  };
  // Scaling is by 32767 on both sides, so -1.0 gives -32767, not -32768. 0.5 gives 16383.5, a tie
  // that rounds to the even 16384.
  constexpr Case kCases[] = {{0.0f, 0},     {0.5f, 16384},   {-0.25f, -8192}, {1.0f, 32767},
                             {2.0f, 32767}, {-1.0f, -32767}, {-7.0f, -32767}};
  for (G711Law law : {G711Law::kMulaw, G711Law::kAlaw}) {
    SCOPED_TRACE(Name(law));
    std::vector<float> samples;
    // The prefix shows that appending keeps what the string already held.
    std::string expected = "head";
    for (const Case& c : kCases) {
      EXPECT_EQ(FloatToG711(law, c.sample), Encode(law, c.linear)) << c.sample;
      samples.push_back(c.sample);
      expected.push_back(static_cast<char>(Encode(law, c.linear)));
    }
    std::string out = "head";
    AppendG711(law, samples, out);
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
}  // namespace tts_server
