/*
 * Turns a command line into a ClientOptions value or an early exit. The argc/argv overload copies
 * the arguments into strings and passes them to the span overload, which registers the options on
 * a FlagSet and parses what follows the program name. Parsing writes through pointers into a local
 * ClientOptions, which is returned only on success.
 */
#include "llm/tts_client/options.h"

#include <utility>
#include <vector>

namespace tts {

void RegisterClientOptions(FlagSet& flags, ClientOptions* options) {
  flags.AddString("addr", "the address to connect to", std::string(kDefaultAddr), &options->addr);
  flags.AddString("text", "Text to convert to speech", std::string(kDefaultText), &options->text);
  flags.AddString("voice", "Voice model to use", std::string(kDefaultVoice), &options->voice);
  flags.AddFloat("rate", "Speaking rate", kDefaultRate, &options->rate);
  flags.AddBool("use_bytes", "Use the bytes API (GenerateTTS) instead of local file API", false, &options->use_bytes);
  flags.AddBool("stream", "Use the streaming API (GenerateTTSStream)", true, &options->stream);
  flags.AddBool("play", "Play the generated audio using afplay", true, &options->play);
}

std::variant<ClientOptions, EarlyExit> ParseClientOptions(std::span<const std::string> argv) {
  FlagSet flags(argv.empty() ? std::string() : argv.front());
  ClientOptions options;
  RegisterClientOptions(flags, &options);
  // An empty argv has no program name to drop, and subspan(1) on it would be undefined.
  ParseOutcome outcome = flags.Parse(argv.empty() ? argv : argv.subspan(1));
  if (!outcome.ok()) return std::move(outcome.exit);
  return options;
}

std::variant<ClientOptions, EarlyExit> ParseClientOptions(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // A negative argc cast to size_t would request a huge reservation.
  args.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseClientOptions(std::span<const std::string>(args));
}

}  // namespace tts
