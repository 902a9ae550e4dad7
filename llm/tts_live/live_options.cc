/*
 * Binds the command line of the live tool to a LiveOptions. RegisterLiveOptions gives the flag set
 * pointers into the options, and parsing writes through them, so the options have to stay in place
 * until parsing ends. The caption flag has its own value type because its text is checked while
 * parsing; the other four use the stock string and float flags.
 */
#include "llm/tts_live/live_options.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "llm/tts_live/captions.h"

namespace tts {
namespace {

// A caption file name: checked when given, so that a name the tool cannot
// write is refused before any text is read.
class CaptionPathValue final : public FlagValue {
 public:
  // Clearing the target makes "no captions" the default, whatever the string held before.
  explicit CaptionPathValue(std::string* target) : target_(target) { target_->clear(); }

  // Empty text is accepted and turns captions off again, so "-captions=a.vtt -captions=" ends with
  // none. A refused name leaves the target as it was.
  Error Set(std::string_view text) override {
    if (!text.empty()) {
      if (Result<CaptionFormat> format = CaptionFormatForPath(text); !format.ok()) return format.error();
    }
    *target_ = std::string(text);
    return Error();
  }
  bool IsBoolean() const override { return false; }
  std::string_view TypeWord() const override { return "string"; }
  // With no default to report, the usage text shows no "(default ...)" for this flag.
  std::optional<std::string> DefaultForUsage() const override { return std::nullopt; }

 private:
  std::string* target_;
};

}  // namespace

void RegisterLiveOptions(FlagSet& flags, LiveOptions* options) {
  flags.AddString("addr", "the address to connect to", std::string(kDefaultAddr), &options->addr);
  flags.AddString("voice", "Voice model to use", std::string(kDefaultVoice), &options->voice);
  flags.AddFloat("rate", "Speaking rate", kDefaultRate, &options->rate);
  flags.AddString("o",
                  "WAV file to write, - for standard output (default: a new file in the temporary "
                  "directory)",
                  "", &options->output);
  flags.Add("captions", "Caption file to write from the word timings: name.vtt (WebVTT) or name.srt (SRT)",
            std::make_unique<CaptionPathValue>(&options->captions));
}

std::variant<LiveOptions, EarlyExit> ParseLiveOptions(std::span<const std::string> argv) {
  FlagSet flags(argv.empty() ? std::string() : argv.front());
  LiveOptions options;
  RegisterLiveOptions(flags, &options);
  // An empty argv is passed on as it is, since subspan(1) of an empty span is undefined.
  ParseOutcome outcome = flags.Parse(argv.empty() ? argv : argv.subspan(1));
  if (!outcome.ok()) return std::move(outcome.exit);
  return options;
}

std::variant<LiveOptions, EarlyExit> ParseLiveOptions(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // A negative argc reserves nothing and skips the loop, giving an empty list.
  args.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseLiveOptions(std::span<const std::string>(args));
}

}  // namespace tts
