// Fuzzes ParseFloatValue. An independent regular expression of the documented
// grammar must accept exactly the texts it accepts or rejects as out of
// range; an accepted text must be consumed whole by strtod and give the same
// value; a range error must be strtod's overflow to infinity.

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "llm/base/flags.h"

namespace {

void Check(bool ok, const char* what, const std::string& text) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\ntext: %s\n", what, text.c_str());
    std::abort();
  }
}

// The documented grammar, spelled out on its own.
bool MatchesGrammar(const std::string& text) {
  static const std::regex grammar(
      "[+-]?("
      "inf|infinity|nan"
      "|([0-9]+(\\.[0-9]*)?|\\.[0-9]+)(e[+-]?[0-9]+)?"
      "|0x([0-9a-f]+(\\.[0-9a-f]*)?|\\.[0-9a-f]+)p[+-]?[0-9]+"
      ")",
      std::regex::icase | std::regex::optimize);
  return std::regex_match(text, grammar);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Longer texts add nothing to the grammar, and the regular expression
  // engine recurses per character.
  if (size > 200) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const tts::Result<double> parsed = tts::ParseFloatValue(text);
  const bool grammatical = MatchesGrammar(text);

  if (!parsed.ok()) {
    const tts::Error error = parsed.error();
    Check(error.Is(tts::FlagParseError()) || error.Is(tts::FlagRangeError()), "an unexpected error", text);
    if (error.Is(tts::FlagParseError())) {
      Check(!grammatical, "rejected a text of the grammar", text);
      return 0;
    }
    Check(grammatical, "a range error for a text outside the grammar", text);
    errno = 0;
    const double value = std::strtod(text.c_str(), nullptr);
    Check(errno == ERANGE && std::isinf(value), "a range error where strtod does not overflow", text);
    return 0;
  }

  Check(grammatical, "accepted a text outside the grammar", text);
  Check(std::strlen(text.c_str()) == text.size(), "accepted a text with a NUL byte", text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  Check(end == text.c_str() + text.size(), "strtod does not consume the whole text", text);
  Check(!(errno == ERANGE && std::isinf(value)), "accepted an overflowing value", text);
  const bool same = std::isnan(value) ? std::isnan(*parsed) : std::memcmp(&value, &*parsed, sizeof value) == 0;
  Check(same, "a value other than strtod's", text);
  return 0;
}
