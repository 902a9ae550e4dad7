// Fuzzes the client's command line. The input, split at NUL bytes, is the
// argument vector after the program name. Checks: the outcome is the options
// or an early exit with status 0 (help) or 2 (error) and the usage text; the
// FlagSet agrees with ParseClientOptions; parsing stops only at an operand;
// and accepted options written out again as -name=value read back the same.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "llm/base/flags.h"
#include "llm/base/format.h"
#include "llm/tts_client/options.h"

namespace {

constexpr const char* kProgram = "tts_client";

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

bool SameOptions(const tts::ClientOptions& a, const tts::ClientOptions& b) {
  const bool same_rate =
      (std::isnan(a.rate) && std::isnan(b.rate)) || (a.rate == b.rate && std::signbit(a.rate) == std::signbit(b.rate));
  return a.addr == b.addr && a.text == b.text && a.voice == b.voice && same_rate && a.use_bytes == b.use_bytes &&
         a.stream == b.stream && a.play == b.play;
}

std::string BoolText(bool v) { return v ? "true" : "false"; }

// The options as a command line that should read back the same.
std::vector<std::string> WrittenOut(const tts::ClientOptions& o) {
  return {kProgram,
          "-addr=" + o.addr,
          "-text=" + o.text,
          "--voice=" + o.voice,
          "-rate=" + tts::FormatShortest(o.rate),
          "-use_bytes=" + BoolText(o.use_bytes),
          "-stream=" + BoolText(o.stream),
          "-play=" + BoolText(o.play)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv{kProgram};
  if (size > 0) {
    argv.emplace_back();
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        argv.emplace_back();
      } else {
        argv.back().push_back(static_cast<char>(data[i]));
      }
    }
  }
  const std::span<const std::string> args = std::span<const std::string>(argv).subspan(1);

  tts::FlagSet flags(kProgram);
  tts::ClientOptions direct;
  tts::RegisterClientOptions(flags, &direct);
  const tts::ParseOutcome outcome = flags.Parse(args);
  const std::string usage = flags.Usage();

  const auto parsed = tts::ParseClientOptions(std::span<const std::string>(argv));
  if (const auto* early = std::get_if<tts::EarlyExit>(&parsed)) {
    Check(!outcome.ok(), "an early exit where the FlagSet accepted");
    Check(early->status == outcome.exit.status, "exit status differs from the FlagSet's");
    Check(early->stderr_text == outcome.exit.stderr_text, "exit text differs from the FlagSet's");
    if (outcome.kind == tts::ParseOutcome::Kind::kHelp) {
      Check(early->status == 0 && early->stderr_text == usage, "help is not the usage with status 0");
    } else {
      Check(early->status == 2, "a bad command line without status 2");
      Check(!outcome.error.text().empty(), "an error without a message");
      Check(early->stderr_text == outcome.error.text() + "\n" + usage, "error text is not message + usage");
    }
    return 0;
  }

  const auto& options = std::get<tts::ClientOptions>(parsed);
  Check(outcome.ok(), "options where the FlagSet failed");
  Check(SameOptions(options, direct), "the FlagSet filled other values");
  Check(outcome.rest_index <= args.size(), "rest index beyond the arguments");
  if (outcome.rest_index < args.size()) {
    const std::string& next = args[outcome.rest_index];
    const bool after_terminator = outcome.rest_index > 0 && args[outcome.rest_index - 1] == "--";
    Check(after_terminator || next.size() < 2 || next[0] != '-', "stopped before an option");
  }

  const auto again = tts::ParseClientOptions(std::span<const std::string>(WrittenOut(options)));
  const auto* reread = std::get_if<tts::ClientOptions>(&again);
  Check(reread != nullptr, "options written out do not parse");
  Check(SameOptions(*reread, options), "options written out read back differently");
  return 0;
}
