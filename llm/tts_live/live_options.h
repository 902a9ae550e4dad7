#ifndef LLM_TTS_LIVE_LIVE_OPTIONS_H_
#define LLM_TTS_LIVE_LIVE_OPTIONS_H_

#include <span>
#include <string>
#include <variant>

#include "llm/base/flags.h"
#include "llm/tts_client/options.h"

namespace tts {

// The output name that stands for standard output.
inline constexpr std::string_view kStandardOutputName = "-";

// tts_live's settings; a default-constructed value holds the defaults, the
// first three shared with tts_client.
struct LiveOptions {
  std::string addr{kDefaultAddr};    // server address, host:port
  std::string voice{kDefaultVoice};  // voice model name
  double rate = kDefaultRate;        // speaking rate
  // The WAV file: a path, kStandardOutputName, or empty for a new file in
  // the temporary directory.
  std::string output;
  // The caption file, ending in .vtt or .srt; empty for none.
  std::string captions;
};

// Registers the five options on `flags`, each filling its field of
// `*options` (set to the defaults now); -captions refuses a name whose
// extension is neither .vtt nor .srt. `options` is not owned and must
// outlive every flags.Parse. Not thread-safe with respect to `flags`.
void RegisterLiveOptions(FlagSet& flags, LiveOptions* options);

// Parses a whole command line, program name first (used in the usage text).
// Returns the options, or — after -h/-help or a bad command line — the text
// to write to standard error and the exit status (0 or 2). Arguments left
// after the options are ignored. Thread-safe.
std::variant<LiveOptions, EarlyExit> ParseLiveOptions(std::span<const std::string> argv);
std::variant<LiveOptions, EarlyExit> ParseLiveOptions(int argc, const char* const* argv);

}  // namespace tts

#endif  // LLM_TTS_LIVE_LIVE_OPTIONS_H_
