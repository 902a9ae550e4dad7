#include "llm/tts_server/audio/g711.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tts_server {
namespace {

constexpr int kMulawBias = 0x84;
// The largest magnitude that still fits 16 bits once biased.
constexpr int kMulawClip = 32767 - kMulawBias;

// One's complement folding: 0..32767 for every 16-bit sample.
int Magnitude(int16_t sample) { return sample < 0 ? ~static_cast<int>(sample) : sample; }

}  // namespace

uint8_t LinearToMulaw(int16_t sample) {
  const int biased = std::min(Magnitude(sample), kMulawClip) + kMulawBias;  // 132..32767
  // The segment is the position of the leading one above bit 7.
  const int exponent = std::bit_width(static_cast<unsigned>(biased >> 7)) - 1;
  const int mantissa = (biased >> (exponent + 3)) & 0x0F;
  const int sign = sample < 0 ? 0x80 : 0x00;
  return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

int16_t MulawToLinear(uint8_t code) {
  const int u = static_cast<uint8_t>(~code);
  const int exponent = (u >> 4) & 0x07;
  const int mantissa = u & 0x0F;
  const int magnitude = (((mantissa << 3) + kMulawBias) << exponent) - kMulawBias;
  return static_cast<int16_t>((u & 0x80) != 0 ? -magnitude : magnitude);
}

uint8_t LinearToAlaw(int16_t sample) {
  // 16 bits down to A-law's 12-bit magnitude steps.
  int value = Magnitude(sample) >> 4;  // 0..2047
  if (value > 15) {
    // Segments 1 to 7: shift until the leading one sits at bit 4, drop it.
    int exponent = 1;
    while (value > 31) {
      value >>= 1;
      ++exponent;
    }
    value = (value - 16) | (exponent << 4);
  }
  if (sample >= 0) value |= 0x80;
  return static_cast<uint8_t>(value ^ 0x55);
}

int16_t AlawToLinear(uint8_t code) {
  const int a = code ^ 0x55;
  const int exponent = (a & 0x7F) >> 4;
  int mantissa = a & 0x0F;
  if (exponent > 0) mantissa += 16;     // the leading one dropped by the encoder
  int magnitude = (mantissa << 4) + 8;  // plus half a step
  if (exponent > 1) magnitude <<= exponent - 1;
  return static_cast<int16_t>((a & 0x80) != 0 ? magnitude : -magnitude);
}

uint8_t FloatToG711(G711Law law, float sample) {
  const auto linear = static_cast<int16_t>(std::lrintf(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
  return law == G711Law::kMulaw ? LinearToMulaw(linear) : LinearToAlaw(linear);
}

void AppendG711(G711Law law, std::span<const float> samples, std::string& out) {
  const size_t start = out.size();
  out.resize(start + samples.size());
  for (size_t i = 0; i < samples.size(); ++i) out[start + i] = static_cast<char>(FloatToG711(law, samples[i]));
}

}  // namespace tts_server
