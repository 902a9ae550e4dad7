#ifndef LLM_TTS_CLIENT_OPTIONS_H_
#define LLM_TTS_CLIENT_OPTIONS_H_

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "llm/base/flags.h"

namespace tts {

inline constexpr std::string_view kDefaultAddr = "localhost:50051";
inline constexpr std::string_view kDefaultText = "Hello: This is a test of the TTS Client";
inline constexpr std::string_view kDefaultVoice = "bm_george";
inline constexpr double kDefaultRate = 1.0;

// The client's settings; a default-constructed value holds the defaults.
struct ClientOptions {
  std::string addr{kDefaultAddr};    // server address, host:port
  std::string text{kDefaultText};    // text to speak
  std::string voice{kDefaultVoice};  // voice model name
  double rate = kDefaultRate;        // speaking rate
  bool use_bytes = false;            // use the call returning audio bytes
  bool stream = true;                // use the streaming call
  bool play = true;                  // play the audio when done
};

// Registers the seven client options on `flags`, each filling its field of
// `*options` (set to the defaults now). `options` is not owned and must
// outlive every flags.Parse. Not thread-safe with respect to `flags`.
void RegisterClientOptions(FlagSet& flags, ClientOptions* options);

// Parses a whole command line, program name first (used in the usage text).
// Returns the options, or — after -h/-help or a bad command line — the text
// to write to standard error and the exit status (0 or 2). Arguments left
// after the options are ignored. Thread-safe.
std::variant<ClientOptions, EarlyExit> ParseClientOptions(std::span<const std::string> argv);
std::variant<ClientOptions, EarlyExit> ParseClientOptions(int argc, const char* const* argv);

}  // namespace tts

#endif  // LLM_TTS_CLIENT_OPTIONS_H_
