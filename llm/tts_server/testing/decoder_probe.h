#ifndef LLM_TTS_SERVER_TESTING_DECODER_PROBE_H_
#define LLM_TTS_SERVER_TESTING_DECODER_PROBE_H_

// Test support: decodes an audio file with FFmpeg's ffprobe, a decoder
// independent of the encoders under test, and measures what it hears.

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace tts_http_test {

// True when ffprobe is on PATH.
inline bool HaveFfprobe() { return std::system("ffprobe -version >/dev/null 2>&1") == 0; }

// What ffprobe decoded from a file.
struct Decoded {
  std::string codec;  // e.g. "mp3", "opus", "aac", "flac", "pcm_s16le"
  int sample_rate = 0;
  int channels = 0;
  double seconds = 0;  // the samples of every decoded frame, over the rate
};

// Decodes `path` completely (raw PCM when `raw_pcm`: s16le mono 24 kHz).
// nullopt when ffprobe fails or decodes no frame.
inline std::optional<Decoded> DecodeWithFfprobe(const std::string& path, bool raw_pcm) {
  const std::string input = raw_pcm ? "-f s16le -sample_rate 24000 -ch_layout mono " : "";
  // One run: the stream's description and every decoded frame's sample count.
  FILE* p = popen(("ffprobe -v error " + input +
                   "-select_streams a:0 -show_entries stream=codec_name,sample_rate,channels:frame=nb_samples "
                   "-of default=nw=1 '" +
                   path + "'")
                      .c_str(),
                  "r");
  if (p == nullptr) return std::nullopt;
  Decoded result;
  long long samples = 0, frames = 0;
  char line[256];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (l.rfind("codec_name=", 0) == 0) result.codec = l.substr(11);
    if (l.rfind("sample_rate=", 0) == 0) result.sample_rate = std::atoi(l.c_str() + 12);
    if (l.rfind("channels=", 0) == 0) result.channels = std::atoi(l.c_str() + 9);
    if (l.rfind("nb_samples=", 0) == 0) {
      samples += std::atoll(l.c_str() + 11);
      ++frames;
    }
  }
  if (pclose(p) != 0 || frames == 0 || result.sample_rate <= 0) return std::nullopt;
  result.seconds = static_cast<double>(samples) / result.sample_rate;
  return result;
}

}  // namespace tts_http_test

#endif  // LLM_TTS_SERVER_TESTING_DECODER_PROBE_H_
