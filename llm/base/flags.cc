/*
 * Turns command-line arguments into values stored in the caller's variables. A FlagSet maps each
 * name to a FlagValue that holds a pointer to its variable; the built-in kinds write their default
 * when constructed and convert later text with the Parse...Value functions. FlagSet::Parse walks
 * the arguments once, looks up each name and hands the text to Set. A rejected value comes back as
 * a cause, which Parse wraps in a message and Fail combines with the usage text and status 2.
 * WriteEarlyExit can then print that result and give the exit status.
 */
#include "llm/base/flags.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "llm/base/format.h"

namespace tts {
namespace {

// Compares with the ASCII range directly, so the locale has no effect and a negative char is
// simply not a digit, whereas std::isdigit has undefined behaviour for one.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only `text` is folded, so `lower` must already be in lower case. Folding covers ASCII letters
// alone.
bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// strtod accepts more than we do (leading blanks, "nan(...)", hex without an
// exponent), so the grammar is checked before converting.
bool IsWellFormedFloat(std::string_view text) {
  // Drops one sign at most. In "+-1" the '-' remains and is refused, as it is not a digit.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (EqualsIgnoringCase(text, "inf") || EqualsIgnoringCase(text, "infinity") || EqualsIgnoringCase(text, "nan")) {
    return true;
  }
  const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) text.remove_prefix(2);
  // In hexadecimal 'e' is a digit, so "0x1e1" is all mantissa and fails below for want of a 'p'
  // exponent.
  bool (*const is_mantissa_digit)(char) = hex ? IsHexDigit : IsDigit;

  size_t pos = 0;
  // Counts digits on both sides of the point together, so "1." and ".5" pass while "." alone
  // fails.
  size_t mantissa_digits = 0;
  while (pos < text.size() && is_mantissa_digit(text[pos])) ++pos, ++mantissa_digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && is_mantissa_digit(text[pos])) ++pos, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (pos == text.size()) return !hex;  // a hex mantissa needs its exponent

  const char marker = text[pos];
  if (hex ? (marker != 'p' && marker != 'P') : (marker != 'e' && marker != 'E')) return false;
  ++pos;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  size_t exponent_digits = 0;
  while (pos < text.size() && IsDigit(text[pos])) ++pos, ++exponent_digits;
  // Needs at least one exponent digit and nothing after it: "1e+" has none, and "1e5.0" stops at
  // the second point.
  return exponent_digits > 0 && pos == text.size();
}

// Takes any text, so Set cannot reject a value. default_ is a separate copy because the usage text
// must show the registered default even after *target_ has been overwritten.
class StringValue final : public FlagValue {
 public:
  StringValue(std::string default_value, std::string* target) : default_(std::move(default_value)), target_(target) {
    *target_ = default_;
  }
  Error Set(std::string_view text) override {
    // Copies the characters, as `text` is only a view into the caller's arguments.
    target_->assign(text);
    return Error();
  }
  bool IsBoolean() const override { return false; }
  std::string_view TypeWord() const override { return "string"; }
  std::optional<std::string> DefaultForUsage() const override {
    if (default_.empty()) return std::nullopt;
    // Quoted so that blanks, quotes and line breaks in the default stay visible and do not disturb
    // the usage layout.
    return Quote(default_);
  }

 private:
  std::string default_;
  std::string* target_;
};

// Set converts first and assigns only on success, so a rejected text leaves the variable as it
// was.
class FloatValue final : public FlagValue {
 public:
  FloatValue(double default_value, double* target) : default_(default_value), target_(target) { *target_ = default_; }
  Error Set(std::string_view text) override {
    Result<double> parsed = ParseFloatValue(text);
    if (!parsed.ok()) return parsed.error();
    *target_ = parsed.value();
    return Error();
  }
  bool IsBoolean() const override { return false; }
  std::string_view TypeWord() const override { return "float"; }
  std::optional<std::string> DefaultForUsage() const override {
    // -0 prints as "-0", so it differs from the empty value.
    if (default_ == 0 && !std::signbit(default_)) return std::nullopt;
    return FormatShortest(default_);
  }

 private:
  double default_;
  double* target_;
};

// Follows the same convert-then-assign order as FloatValue, on 64-bit integers. A default of 0
// counts as empty and is left out of the usage text.
class IntValue final : public FlagValue {
 public:
  IntValue(int64_t default_value, int64_t* target) : default_(default_value), target_(target) { *target_ = default_; }
  Error Set(std::string_view text) override {
    Result<int64_t> parsed = ParseIntValue(text);
    if (!parsed.ok()) return parsed.error();
    *target_ = parsed.value();
    return Error();
  }
  bool IsBoolean() const override { return false; }
  std::string_view TypeWord() const override { return "int"; }
  std::optional<std::string> DefaultForUsage() const override {
    if (default_ == 0) return std::nullopt;
    return std::to_string(default_);
  }

 private:
  int64_t default_;
  int64_t* target_;
};

// IsBoolean makes Parse supply "true" for a bare option instead of taking the next argument. The
// empty type word keeps the usage line to the name alone.
class BoolValue final : public FlagValue {
 public:
  BoolValue(bool default_value, bool* target) : default_(default_value), target_(target) { *target_ = default_; }
  Error Set(std::string_view text) override {
    Result<bool> parsed = ParseBoolValue(text);
    if (!parsed.ok()) return parsed.error();
    *target_ = parsed.value();
    return Error();
  }
  bool IsBoolean() const override { return true; }
  std::string_view TypeWord() const override { return ""; }
  std::optional<std::string> DefaultForUsage() const override {
    if (!default_) return std::nullopt;
    return "true";
  }

 private:
  bool default_;
  bool* target_;
};

}  // namespace

const Error& FlagParseError() {
  // Created on first use and never destroyed, so the reference stays valid even while other static
  // objects are being torn down. Having one object gives the error the fixed identity that
  // Error::Is looks for.
  static const Error* const error = new Error(Error::New("parse error"));
  return *error;
}

const Error& FlagRangeError() {
  static const Error* const error = new Error(Error::New("value out of range"));
  return *error;
}

Result<bool> ParseBoolValue(std::string_view text) {
  // The comparison is exact, so mixed spellings such as "tRUE" match neither list and fail.
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return FlagParseError();
}

Result<double> ParseFloatValue(std::string_view text) {
  if (!IsWellFormedFloat(text)) return FlagParseError();
  // strtod needs a terminating zero, which a string_view does not promise, hence the copy.
  const std::string terminated(text);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be mistaken for one of its own. The result is saved right after the call, before
  // anything else can change it.
  errno = 0;
  const double value = std::strtod(terminated.c_str(), &end);
  const int conversion_errno = errno;
  // A short read means the locale disagrees with the grammar (say, a comma
  // as decimal point); refuse rather than take a prefix.
  if (end != terminated.c_str() + terminated.size()) return FlagParseError();
  // ERANGE also reports underflow, which is accepted as the rounded value.
  if (conversion_errno == ERANGE && std::isinf(value)) return FlagRangeError();
  return value;
}

int WriteEarlyExit(const EarlyExit& exit, int fd) {
  const char* data = exit.stderr_text.data();
  size_t remaining = exit.stderr_text.size();
  while (remaining > 0) {
    const ssize_t written = ::write(fd, data, remaining);
    if (written < 0 && errno == EINTR) continue;
    // A result of zero also ends the loop, because retrying without progress could go on forever.
    if (written <= 0) break;
    // After a partial write, both the pointer and the count move on, so the next call sends only
    // the rest.
    data += written;
    remaining -= static_cast<size_t>(written);
  }
  return exit.status;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::AddString(std::string name, std::string help, std::string default_value, std::string* target) {
  // The value is built before Add checks the name, so the default is already in *target when a bad
  // name aborts. The other typed registrations work the same way.
  Add(std::move(name), std::move(help), std::make_unique<StringValue>(std::move(default_value), target));
}

Result<int64_t> ParseIntValue(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // from_chars stops at the first character it cannot use, so "1.5" would be read as 1. Checking
  // every character beforehand refuses such text, as well as a second sign.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return FlagParseError();
  }
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative side reaches one further than the positive: 2^63 is allowed after '-', but only
  // 2^63 - 1 without it.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  // On overflow from_chars leaves magnitude at 0, which would pass the limit, so its error code
  // has to be tested as well.
  if (ec == std::errc::result_out_of_range || magnitude > limit) return FlagRangeError();
  // The subtraction is unsigned and wraps: 7 becomes 2^64 - 7, which converts to -7. A magnitude
  // of 2^63 maps to itself and converts to INT64_MIN, with no signed negation to overflow.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

void FlagSet::AddInt(std::string name, std::string help, int64_t default_value, int64_t* target) {
  Add(std::move(name), std::move(help), std::make_unique<IntValue>(default_value, target));
}

void FlagSet::AddFloat(std::string name, std::string help, double default_value, double* target) {
  Add(std::move(name), std::move(help), std::make_unique<FloatValue>(default_value, target));
}

void FlagSet::AddBool(std::string name, std::string help, bool default_value, bool* target) {
  Add(std::move(name), std::move(help), std::make_unique<BoolValue>(default_value, target));
}

// All registrations pass through here. The name rules match what Parse can recognise: a further
// leading dash is a syntax error there, and a name is cut at its first '='.
void FlagSet::Add(std::string name, std::string help, std::unique_ptr<FlagValue> value) {
  // A bad registration is a bug in the program, not in its command line.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    std::fprintf(stderr, "%s: bad flag name: %s\n", program_.c_str(), Quote(name).c_str());
    std::abort();
  }
  // Checked explicitly because emplace would keep the first option and silently drop the second.
  if (options_.count(name) != 0) {
    std::fprintf(stderr, "%s: flag redefined: %s\n", program_.c_str(), name.c_str());
    std::abort();
  }
  options_.emplace(std::move(name), Option{std::move(help), std::move(value)});
}

ParseOutcome FlagSet::Fail(Error message) const {
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::kError;
  // The text is read here, before the message is moved into the outcome on the next line.
  outcome.exit = EarlyExit{2, message.text() + "\n" + Usage()};
  outcome.error = std::move(message);
  return outcome;
}

// `index` is the next argument not yet consumed. For {"-s", "x", "word", "-b"} it goes from 0 to
// 2, "word" ends the loop, and rest_index is 2 with "-b" left unread.
ParseOutcome FlagSet::Parse(std::span<const std::string> args) {
  size_t index = 0;
  while (index < args.size()) {
    const std::string& arg = args[index];
    if (arg.size() < 2 || arg[0] != '-') break;  // an operand, or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++index;
        break;
      }
    }
    // Never empty here: an argument with one dash has at least 2 characters, and the exact "--"
    // was handled above. Reading name[0] below relies on this.
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name[0] == '-' || name[0] == '=') {
      return Fail(Error::New("bad flag syntax: " + arg));
    }
    // The optional keeps "-s=", which gives an empty value, apart from "-s", which gives none.
    std::optional<std::string_view> inline_value;
    // Splits at the first '=' only, so "-s=a=b" sets s to "a=b". The value is taken before `name`
    // is shortened, since both come from the same view.
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      inline_value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    ++index;

    // The map's std::less<> comparator allows a lookup by string_view without building a string.
    auto found = options_.find(name);
    if (found == options_.end()) {
      // Reached only when the name is not registered, so an option of the program's own called
      // "help" or "h" takes precedence.
      if (name == "help" || name == "h") {
        ParseOutcome outcome;
        outcome.kind = ParseOutcome::Kind::kHelp;
        outcome.exit = EarlyExit{0, Usage()};
        return outcome;
      }
      return Fail(Error::New("flag provided but not defined: -" + std::string(name)));
    }
    FlagValue& value = *found->second.value;

    if (value.IsBoolean()) {
      const std::string_view text = inline_value.value_or("true");
      if (Error cause = value.Set(text)) {
        return Fail(Error::Wrap("invalid boolean value " + Quote(text) + " for -" + std::string(name), cause));
      }
      continue;
    }
    if (!inline_value) {
      // `index` already points past the option, so equality means that no argument is left to
      // serve as its value.
      if (index == args.size()) {
        return Fail(Error::New("flag needs an argument: -" + std::string(name)));
      }
      // Taken without looking at its form, so "-s --" stores "--" and does not end the options.
      inline_value = args[index++];
    }
    if (Error cause = value.Set(*inline_value)) {
      return Fail(Error::Wrap("invalid value " + Quote(*inline_value) + " for flag -" + std::string(name), cause));
    }
  }
  ParseOutcome outcome;
  // On this path the kind keeps its initial kOk and the error stays empty.
  outcome.rest_index = index;
  return outcome;
}

std::string FlagSet::Usage() const {
  std::string usage = "Usage of " + program_ + ":\n";
  for (const auto& [name, option] : options_) {  // std::map keeps byte order
    usage += "  -" + name;
    if (std::string_view word = option.value->TypeWord(); !word.empty()) {
      usage += " ";
      usage += word;
    }
    usage += "\n    \t" + option.help;
    if (std::optional<std::string> shown = option.value->DefaultForUsage()) {
      // Shows the registered default kept by the value object, not what the variable holds now.
      usage += " (default " + *shown + ")";
    }
    usage += "\n";
  }
  return usage;
}

}  // namespace tts
