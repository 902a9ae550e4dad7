// A stand-in for the macOS command-line player on systems without it: plays
// a WAV file through the system's sound tools when one is installed and a
// sound device answers; otherwise reports what the file holds. Exits 1 when
// the file is missing or not a valid WAV file, 0 otherwise.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "llm/tts_client/player.h"
#include "tools/afplay/wav_info.h"

namespace {

// Players tried in order, with the arguments before the file name.
struct SoundTool {
  const char* name;
  std::vector<std::string> args;
};

bool PlayWithSystemTools(const std::string& path) {
  static const SoundTool kTools[] = {{"pw-play", {}}, {"paplay", {}}, {"aplay", {"-q"}}};
  for (const SoundTool& tool : kTools) {
    std::vector<std::string> args = tool.args;
    args.push_back(path);
    if (tts::RunProgram(tool.name, args).ok()) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: afplay <file.wav>\n");
    return 1;
  }
  const std::string path = argv[1];
  struct stat st;
  std::ifstream in(path, std::ios::binary);
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !in) {
    std::fprintf(stderr, "afplay: %s: cannot open file\n", path.c_str());
    return 1;
  }
  tts::Result<afplay::WavInfo> info = afplay::ReadWavInfo(in, static_cast<uint64_t>(st.st_size));
  if (!info.ok()) {
    std::fprintf(stderr, "afplay: %s: %s\n", path.c_str(), info.error().text().c_str());
    return 1;
  }
  std::printf("afplay: %s: %s\n", path.c_str(), info->Describe().c_str());
  std::fflush(stdout);
  if (!PlayWithSystemTools(path)) {
    std::printf("afplay: no sound device answered; the file was checked, not played\n");
  }
  return 0;
}
