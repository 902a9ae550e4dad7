#ifndef LLM_BASE_FLAGS_H_
#define LLM_BASE_FLAGS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "llm/base/error.h"

namespace tts {

// The cause of a rejected option value: the text is malformed.
// Always the same identity; recognise it with Error::Is.
const Error& FlagParseError();  // "parse error"

// The cause of a rejected option value: well formed, but beyond the range of
// its type. Always the same identity; recognise it with Error::Is.
const Error& FlagRangeError();  // "value out of range"

// Reads a boolean option value: 1, t, T, true, TRUE, True give true; 0, f, F,
// false, FALSE, False give false. Anything else fails with FlagParseError().
// Pure and thread-safe.
Result<bool> ParseBoolValue(std::string_view text);

// Reads a 64-bit float option value: an optional sign, then a decimal number
// (digits with an optional point, at least one digit, optional exponent), a
// hexadecimal number (0x or 0X, hex digits with an optional point, and a
// required p/P binary exponent), or inf, infinity, nan in any letter case.
// Fails with FlagParseError() for any other text and with FlagRangeError()
// when a finite value overflows a double; underflow rounds towards zero
// without error. Assumes the C locale's decimal point. Thread-safe.
Result<double> ParseFloatValue(std::string_view text);

// Parses a decimal 64-bit integer with an optional sign. Fails with
// FlagParseError() for anything else and FlagRangeError() beyond the 64-bit
// range. Pure and thread-safe.
Result<int64_t> ParseIntValue(std::string_view text);

// One kind of option value, bound to the variable it fills. Implement this to
// give a FlagSet a new kind of option.
class FlagValue {
 public:
  virtual ~FlagValue() = default;

  // Stores the value written as `text` into the variable. On failure returns
  // the cause (normally FlagParseError() or FlagRangeError()) and leaves the
  // variable unchanged.
  virtual Error Set(std::string_view text) = 0;

  // True for an option that stands alone: -name sets it to true, and it
  // never takes the next argument as its value.
  virtual bool IsBoolean() const = 0;

  // The word printed after the name in the usage text ("string", "float");
  // empty for none.
  virtual std::string_view TypeWord() const = 0;

  // The default as printed in "(default ...)", or nullopt when the default is
  // the kind's empty value and is not printed.
  virtual std::optional<std::string> DefaultForUsage() const = 0;
};

// What a command does instead of running after a help request or a bad
// command line.
struct EarlyExit {
  int status = 0;           // 0 after a help request, 2 after an error
  std::string stderr_text;  // to write to standard error, in one write
};

// Writes `exit.stderr_text` to `fd` (standard error by default) in a single
// write call, retrying only after EINTR or a partial write; write failures are
// ignored, as there is nowhere left to report them. Returns exit.status.
int WriteEarlyExit(const EarlyExit& exit, int fd = 2);

// The outcome of FlagSet::Parse.
struct ParseOutcome {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  // kOk: index in the parsed arguments of the first one left over (equal to
  // their number when all were consumed).
  std::size_t rest_index = 0;
  // kError: the message, e.g. "flag needs an argument: -rate". Its cause
  // chain holds FlagParseError() or FlagRangeError() for a rejected value.
  Error error;
  // kHelp, kError: what to print and the exit status.
  EarlyExit exit;

  bool ok() const { return kind == Kind::kOk; }
};

// A set of named command-line options and their parser.
//
// Options are -name or --name; text and float options take a value as
// -name=value or as the next argument (whatever it looks like); boolean
// options take one only as -name=value. Parsing stops at the first argument
// that does not begin with a dash, at a lone "-", or after "--". "-h" and
// "-help" request help unless registered as options.
//
// A FlagSet writes only to the variables registered on it. It is not
// thread-safe; use one from one thread at a time.
class FlagSet {
 public:
  // `program` is the name printed in "Usage of <program>:".
  explicit FlagSet(std::string program);
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  // Register an option filling `*target`, which is set to `default_value`
  // now; `target` is not owned and must outlive every Parse. `name` must be
  // non-empty, must not begin with '-' nor contain '=', and must not be
  // registered already: breaking this is a programming error that aborts.
  void AddString(std::string name, std::string help, std::string default_value, std::string* target);
  void AddFloat(std::string name, std::string help, double default_value, double* target);
  void AddBool(std::string name, std::string help, bool default_value, bool* target);
  void AddInt(std::string name, std::string help, int64_t default_value, int64_t* target);

  // Registers an option of any kind; the FlagSet owns `value`. Same rules for
  // `name` as above.
  void Add(std::string name, std::string help, std::unique_ptr<FlagValue> value);

  // Parses `args` (the arguments after the program name), setting the
  // registered variables as it goes. An option given twice keeps the last
  // value. On error, variables set by earlier arguments keep their values.
  ParseOutcome Parse(std::span<const std::string> args);

  // "Usage of <program>:\n" and one entry per option, in byte order of names.
  std::string Usage() const;

 private:
  struct Option {
    std::string help;
    std::unique_ptr<FlagValue> value;
  };

  ParseOutcome Fail(Error message) const;

  std::string program_;
  std::map<std::string, Option, std::less<>> options_;
};

}  // namespace tts

#endif  // LLM_BASE_FLAGS_H_
