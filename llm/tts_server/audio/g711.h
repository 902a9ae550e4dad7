#ifndef LLM_TTS_SERVER_AUDIO_G711_H_
#define LLM_TTS_SERVER_AUDIO_G711_H_

// G.711, the telephone network's 8-bit companding of linear PCM, by the
// ITU-T algorithm: a sign bit, a 3-bit segment (exponent) and a 4-bit
// mantissa. Negative samples are folded by one's complement (-1 and 0 share a
// magnitude), as in the ITU reference, so the codes of x and -1-x differ in
// the sign bit only. All functions are pure and thread-safe.

#include <cstdint>
#include <span>
#include <string>

namespace tts_server {

// The two companding laws: mu-law (North America, Japan) and A-law (the rest).
enum class G711Law { kMulaw, kAlaw };

// The mu-law code of a 16-bit sample: magnitude clipped to 32635, biased by
// 132, then inverted (0 -> 0xFF, 32767 -> 0x80, -32768 -> 0x00).
uint8_t LinearToMulaw(int16_t sample);

// The A-law code of a 16-bit sample, its even bits inverted (XOR 0x55):
// 0 -> 0xD5, 32767 -> 0xAA, -32768 -> 0x2A.
uint8_t LinearToAlaw(int16_t sample);

// The 16-bit sample a mu-law code stands for: the middle of its step
// (+-32124 at most).
int16_t MulawToLinear(uint8_t code);

// The 16-bit sample an A-law code stands for: the middle of its step
// (+-32256 at most).
int16_t AlawToLinear(uint8_t code);

// The code of a float sample in [-1, 1] (beyond is clipped), scaled to
// 16 bits as the PCM formats are (x 32767, rounded).
uint8_t FloatToG711(G711Law law, float sample);

// Appends one code byte per sample of `samples` to `out`.
void AppendG711(G711Law law, std::span<const float> samples, std::string& out);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_AUDIO_G711_H_
