// Measures the flite engine on English texts of 100, 1,000 and 10,000
// characters: time to the first samples, total synthesis time, and the
// real-time factor (seconds of audio per second of synthesis).
//
// Usage: synthesis_bench [flite voice...]   (default: awb rms slt)
// Targets: first samples under 100 ms at any length; at least 20x real time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "llm/tts_server/synthesis/flite_engine.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::Median;
using bench::Text;

struct Measure {
  double first_ms = 0;
  double total_ms = 0;
  double audio_s = 0;
  bool ok = false;
};

Measure Run(tts_server::FliteEngine& engine, const std::string& voice, const std::string& text) {
  Measure m;
  std::size_t samples = 0;
  const Clock::time_point start = Clock::now();
  const tts::Error error = engine.Synthesize(voice, text, 1.0, [&](std::span<const float> piece) {
    if (samples == 0) m.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    samples += piece.size();
    return tts_server::SinkAction::kContinue;
  });
  m.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  m.audio_s = static_cast<double>(samples) / tts_server::FliteEngine::kSampleRate;
  if (error) std::fprintf(stderr, "synthesis failed: %s\n", error.text().c_str());
  m.ok = !error;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> voices(argv + 1, argv + argc);
  if (voices.empty()) voices = {"awb", "rms", "slt"};
  tts_server::FliteEngine engine;

  // The first call pays for initialisation; show it once, then measure warm.
  const Measure cold = Run(engine, voices.front(), Text(100));
  std::printf("first call (initialises flite): first samples %.1f ms\n\n", cold.first_ms);

  std::printf("%-6s %7s %9s %10s %10s %8s\n", "voice", "chars", "audio s", "first ms", "total ms", "x real");
  bool all_ok = cold.ok;
  for (const std::string& voice : voices) {
    for (std::size_t length : {100, 1000, 10000}) {
      const std::string text = Text(length);
      const int repeats = length >= 10000 ? 1 : 3;
      std::vector<double> first, total;
      double audio = 0;
      for (int i = 0; i < repeats; ++i) {
        const Measure m = Run(engine, voice, text);
        all_ok = all_ok && m.ok;
        first.push_back(m.first_ms);
        total.push_back(m.total_ms);
        audio = m.audio_s;
      }
      const double total_ms = Median(total);
      std::printf("%-6s %7zu %9.1f %10.1f %10.1f %8.1f\n", voice.c_str(), text.size(), audio, Median(first), total_ms,
                  audio / (total_ms / 1000.0));
    }
  }
  return all_ok ? 0 : 1;
}
