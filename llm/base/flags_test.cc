/*
 * Tests option parsing, usage text, the number and boolean readers, and the early-exit writer.
 * Most tests are tables: each row gives arguments or text with the expected result, and a loop
 * builds fresh variables and a new FlagSet for it, so rows cannot affect each other. MakeFlags
 * registers the same four options for the general parser tests, while others build their own set
 * where names, defaults or kinds matter. Errors are checked both by message and by identity
 * through Error::Is, which must still find the cause after Parse has wrapped it.
 */
#include "llm/base/flags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tts {
namespace {

using Args = std::vector<std::string>;

// One option of each kind, two of them with non-empty defaults.
struct Vars {
  std::string s;
  double f = 0;
  bool b = false;
  bool on = false;
};

// Returning the set by value works because its options point at `vars`, not at the set. `vars`
// must therefore outlive the returned FlagSet, and registration overwrites whatever it held.
FlagSet MakeFlags(Vars* vars) {
  FlagSet flags("prog");
  flags.AddString("s", "a text", "dflt", &vars->s);
  flags.AddFloat("f", "a float", 2.5, &vars->f);
  flags.AddBool("b", "a switch", false, &vars->b);
  flags.AddBool("on", "a switch that is on", true, &vars->on);
  return flags;
}

TEST(FlagSet, RegistrationSetsDefaults) {
  // Each starting value differs from its default, so a registration that failed to write its
  // variable would be noticed.
  Vars vars{"junk", 9, true, false};
  FlagSet flags = MakeFlags(&vars);
  EXPECT_EQ(vars.s, "dflt");
  EXPECT_EQ(vars.f, 2.5);
  EXPECT_FALSE(vars.b);
  EXPECT_TRUE(vars.on);
}

TEST(FlagSet, ParsesValuesAndStopsWhereOptionsEnd) {
  // Each row lists the full state after parsing, so it also shows that options not named in the
  // arguments keep their defaults.
  struct Case {
    Args args;
    std::string s;
    double f;
    bool b;
    bool on;
    size_t rest_index;
  };
  const Case cases[] = {
      {{}, "dflt", 2.5, false, true, 0},
      {{"-s", "x"}, "x", 2.5, false, true, 2},
      {{"--s", "x"}, "x", 2.5, false, true, 2},
      {{"-s=x"}, "x", 2.5, false, true, 1},
      {{"--s=x"}, "x", 2.5, false, true, 1},
      {{"-s="}, "", 2.5, false, true, 1},
      {{"-s=a=b"}, "a=b", 2.5, false, true, 1},
      {{"-s", ""}, "", 2.5, false, true, 2},
      // The next argument is the value whatever it looks like.
      {{"-s", "-b"}, "-b", 2.5, false, true, 2},
      {{"-s", "--"}, "--", 2.5, false, true, 2},
      {{"--s", "-nope"}, "-nope", 2.5, false, true, 2},
      {{"-f", "-3"}, "dflt", -3, false, true, 2},
      {{"-f=0x1p-2", "-b"}, "dflt", 0.25, true, true, 2},
      // A boolean alone is true and never takes the next argument.
      {{"-b"}, "dflt", 2.5, true, true, 1},
      {{"--b"}, "dflt", 2.5, true, true, 1},
      {{"-on", "false"}, "dflt", 2.5, false, true, 1},
      {{"-on", "false", "-b"}, "dflt", 2.5, false, true, 1},
      {{"-on=false"}, "dflt", 2.5, false, false, 1},
      {{"--on=0", "-b=1"}, "dflt", 2.5, true, false, 2},
      // Where parsing stops.
      {{"--", "-b"}, "dflt", 2.5, false, true, 1},
      {{"-b", "--", "-s", "x"}, "dflt", 2.5, true, true, 2},
      {{"-", "-b"}, "dflt", 2.5, false, true, 0},
      {{"-b", "-", "-s", "x"}, "dflt", 2.5, true, true, 1},
      {{"word", "-b"}, "dflt", 2.5, false, true, 0},
      {{"-s", "x", "word", "-b"}, "x", 2.5, false, true, 2},
      {{""}, "dflt", 2.5, false, true, 0},
      // The last of repeated options wins.
      {{"-s", "a", "--s=b"}, "b", 2.5, false, true, 3},
      {{"-f", "1", "-f=2"}, "dflt", 2, false, true, 3},
      {{"-b", "-b=false"}, "dflt", 2.5, false, true, 2},
      {{"-on=f", "-on"}, "dflt", 2.5, false, true, 2},
  };
  for (const Case& c : cases) {
    // Adds the arguments to any failure message, as the rows share the same assertions.
    SCOPED_TRACE(testing::PrintToString(c.args));
    Vars vars;
    FlagSet flags = MakeFlags(&vars);
    ParseOutcome outcome = flags.Parse(c.args);
    ASSERT_TRUE(outcome.ok()) << outcome.error.text();
    // Tells whether a value was consumed: {"-s", "x"} gives 2, but {"-on", "false"} gives 1,
    // because the boolean leaves "false" as an operand.
    EXPECT_EQ(outcome.rest_index, c.rest_index);
    EXPECT_EQ(vars.s, c.s);
    EXPECT_EQ(vars.f, c.f);
    EXPECT_EQ(vars.b, c.b);
    EXPECT_EQ(vars.on, c.on);
  }
}

TEST(FlagSet, BooleanSpellings) {
  const struct {
    std::string text;
    bool value;
  } cases[] = {
      {"1", true},  {"t", true},  {"T", true},  {"true", true},   {"TRUE", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false},
  };
  for (const auto& c : cases) {
    Vars vars;
    vars.b = !c.value;
    FlagSet flags = MakeFlags(&vars);
    // Start from the opposite value so a no-op cannot pass.
    ASSERT_TRUE(flags.Parse(Args{c.value ? "-b=0" : "-b=1"}).ok());
    // Parses a second time with the same set. Nothing is reset between calls, so the variable
    // still holds the opposite value from the first one.
    ParseOutcome outcome = flags.Parse(Args{"-b=" + c.text});
    ASSERT_TRUE(outcome.ok()) << c.text << ": " << outcome.error.text();
    EXPECT_EQ(vars.b, c.value) << c.text;
  }
  // Near misses: mixed letter case, other words, other numbers, a leading blank and the empty
  // text. They go straight to ParseBoolValue, so the identity is checked on the unwrapped error.
  for (const std::string bad : {"yes", "no", "tRUE", "FaLsE", "2", "", " true", "on"}) {
    Result<bool> parsed = ParseBoolValue(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_TRUE(parsed.error().Is(FlagParseError()));
  }
}

TEST(FlagSet, ErrorsCarryMessageUsageAndStatus2) {
  // The messages print the name after a single dash however it was typed, so "--nope=1" is
  // reported as "-nope". Syntax errors quote the whole argument instead. In {"-nope", "-h"} the
  // first problem ends parsing, so the help request is never reached.
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-b", "--=1"}, "bad flag syntax: --=1"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-S"}, "flag provided but not defined: -S"},
      {{"-help2"}, "flag provided but not defined: -help2"},
      {{"-nope", "-h"}, "flag provided but not defined: -nope"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"--on="}, "invalid boolean value \"\" for -on: parse error"},
      {{"-b=\t\xff"}, "invalid boolean value \"\\t\\xff\" for -b: parse error"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "--f"}, "flag needs an argument: -f"},
      {{"-f", "abc"}, "invalid value \"abc\" for flag -f: parse error"},
      {{"-f="}, "invalid value \"\" for flag -f: parse error"},
      {{"-f", "1 "}, "invalid value \"1 \" for flag -f: parse error"},
      {{"--f=1e309"}, "invalid value \"1e309\" for flag -f: value out of range"},
      {{"-f", "-0x1p1024"}, "invalid value \"-0x1p1024\" for flag -f: value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Vars vars;
    FlagSet flags = MakeFlags(&vars);
    ParseOutcome outcome = flags.Parse(c.args);
    ASSERT_EQ(outcome.kind, ParseOutcome::Kind::kError);
    EXPECT_EQ(outcome.error.text(), c.message);
    EXPECT_EQ(outcome.exit.status, 2);
    // Usage can be called again after the failure because it depends on the registrations alone,
    // so it gives the same text that Parse put into the outcome.
    EXPECT_EQ(outcome.exit.stderr_text, c.message + "\n" + flags.Usage());
  }
}

TEST(FlagSet, RejectedValueKeepsItsCauseAndTheOldValue) {
  Vars vars;
  FlagSet flags = MakeFlags(&vars);
  // 1e400 is well formed but too large for a double, so the cause must be the range error and not
  // the parse error.
  ParseOutcome range = flags.Parse(Args{"-f", "1e400"});
  EXPECT_TRUE(range.error.Is(FlagRangeError()));
  EXPECT_EQ(vars.f, 2.5);
  // Uses the same set again after a failure, which shows that a rejected argument leaves no state
  // behind in the parser.
  ParseOutcome syntax = flags.Parse(Args{"-b=maybe"});
  EXPECT_TRUE(syntax.error.Is(FlagParseError()));
  EXPECT_FALSE(vars.b);
}

TEST(FlagSet, HelpRequests) {
  // A value attached to a help request is ignored, as in "-help=x", since the name is cut at '='
  // before it is compared. In the last row help ends parsing before the unknown "-nope" is seen.
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"--h"}, Args{"-help=x"}, Args{"-h=false"},
                           Args{"-s", "x", "-h", "-nope"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Vars vars;
    FlagSet flags = MakeFlags(&vars);
    ParseOutcome outcome = flags.Parse(args);
    ASSERT_EQ(outcome.kind, ParseOutcome::Kind::kHelp);
    EXPECT_EQ(outcome.exit.status, 0);
    EXPECT_EQ(outcome.exit.stderr_text, flags.Usage());
    // A help request is not a failure, so the error stays empty even though ok() is false.
    EXPECT_FALSE(outcome.error);
  }
  // Not options: operands after the options, or the value of one.
  for (const Args& args : {Args{"x", "-h"}, Args{"--", "-help"}, Args{"-s", "-h"}}) {
    Vars vars;
    FlagSet flags = MakeFlags(&vars);
    EXPECT_TRUE(flags.Parse(args).ok()) << testing::PrintToString(args);
  }
}

TEST(FlagSet, RegisteredHelpOptionIsAnOrdinaryOption) {
  bool help = false;
  FlagSet flags("prog");
  flags.AddBool("help", "show more", false, &help);
  ParseOutcome outcome = flags.Parse(Args{"-help"});
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(help);
  // Registering "help" does not cover "h", which still asks for the usage text.
  EXPECT_EQ(flags.Parse(Args{"-h"}).kind, ParseOutcome::Kind::kHelp);
}

TEST(FlagSet, UsageListsOptionsInByteOrderWithNonEmptyDefaults) {
  std::string s1, s2;
  double f1 = 0, f2 = 0, f3 = 0;
  bool b1 = false, b2 = false;
  // Options are registered out of order on purpose. Byte order puts the capital in "Big" before
  // all lower-case names, and "rate" before "ratio" because 'e' comes before 'i'.
  FlagSet flags("./bin/prog name");
  // The help text is printed as it stands, while the default is quoted, so its quotes and line
  // break appear escaped in the expected text.
  flags.AddString("text", "Some \"words\"", "say \"hi\"\n", &s1);
  flags.AddString("empty", "No default", "", &s2);
  flags.AddFloat("rate", "Zero default", 0, &f1);
  flags.AddFloat("Big", "Large default", 1e21, &f2);
  flags.AddFloat("ratio", "Fractional default", 0.25, &f3);
  flags.AddBool("yes", "On by default", true, &b1);
  flags.AddBool("no_", "Off by default", false, &b2);
  EXPECT_EQ(flags.Usage(),
            "Usage of ./bin/prog name:\n"
            "  -Big float\n"
            "    \tLarge default (default 1e+21)\n"
            "  -empty string\n"
            "    \tNo default\n"
            "  -no_\n"
            "    \tOff by default\n"
            "  -rate float\n"
            "    \tZero default\n"
            "  -ratio float\n"
            "    \tFractional default (default 0.25)\n"
            "  -text string\n"
            "    \tSome \"words\" (default \"say \\\"hi\\\"\\n\")\n"
            "  -yes\n"
            "    \tOn by default (default true)\n");
  // Defaults shown are the registered ones, not the values parsed since.
  ASSERT_TRUE(flags.Parse(Args{"-rate=3", "-yes=false"}).ok());
  EXPECT_EQ(flags.Usage().find("default 3"), std::string::npos);
  EXPECT_NE(flags.Usage().find("On by default (default true)"), std::string::npos);
}

TEST(FlagSet, UsageOfEmptySet) { EXPECT_EQ(FlagSet("p").Usage(), "Usage of p:\n"); }

// A kind defined outside the parser: a non-negative count.
class CountValue final : public FlagValue {
 public:
  // Unlike the built-in kinds, this one writes no default, so the variable keeps what the caller
  // put there.
  explicit CountValue(unsigned* target) : target_(target) {}
  Error Set(std::string_view text) override {
    // The digits are checked first because stoul alone would accept a leading blank or sign and
    // turn "-1" into a huge number.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
      return FlagParseError();
    }
    *target_ = static_cast<unsigned>(std::stoul(std::string(text)));
    return Error();
  }
  bool IsBoolean() const override { return false; }
  std::string_view TypeWord() const override { return "uint"; }
  // With no default to show, the usage entry ends after the help text.
  std::optional<std::string> DefaultForUsage() const override { return std::nullopt; }

 private:
  unsigned* target_;
};

TEST(FlagSet, AcceptsNewKinds) {
  unsigned count = 0;
  FlagSet flags("prog");
  flags.Add("n", "how many", std::make_unique<CountValue>(&count));
  // The parser knows nothing about this kind, so the word "uint" can only have come from TypeWord.
  EXPECT_EQ(flags.Usage(), "Usage of prog:\n  -n uint\n    \thow many\n");
  ASSERT_TRUE(flags.Parse(Args{"-n", "42"}).ok());
  EXPECT_EQ(count, 42u);
  // The value begins with a dash but is attached by '=', so it reaches Set, whose error is wrapped
  // just like that of a built-in kind.
  ParseOutcome bad = flags.Parse(Args{"--n=-1"});
  EXPECT_EQ(bad.error.text(), "invalid value \"-1\" for flag -n: parse error");
  EXPECT_EQ(flags.Parse(Args{"-n"}).error.text(), "flag needs an argument: -n");
}

TEST(FlagSetDeathTest, BadRegistrationAborts) {
  std::string s;
  // EXPECT_DEATH runs the statement in a child process, so the abort does not end the test
  // program, and matches the pattern against what the child wrote to standard error.
  EXPECT_DEATH(
      {
        FlagSet flags("prog");
        flags.AddString("x", "", "", &s);
        flags.AddString("x", "", "", &s);
      },
      "flag redefined: x");
  // The last three cases cover the three name rules in turn: no leading dash, no '=' inside, and
  // not empty.
  EXPECT_DEATH(FlagSet("prog").AddString("-x", "", "", &s), "bad flag name");
  EXPECT_DEATH(FlagSet("prog").AddString("a=b", "", "", &s), "bad flag name");
  EXPECT_DEATH(FlagSet("prog").AddString("", "", "", &s), "bad flag name");
}

TEST(ParseFloatValue, AcceptedForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // The hexadecimal rows scale by powers of two: "0X1.8P+1" is 1.5 times 2, which is 3, and
  // "0x.8p1" is 0.5 times 2, which is 1. The exponent itself is decimal, and "0x1p-1074" is the
  // smallest subnormal written exactly.
  const struct {
    std::string text;
    double value;
  } cases[] = {
      {"1", 1},
      {"+1", 1},
      {"-1", -1},
      {"007", 7},
      {"1.", 1},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1.25", 1.25},
      {"1e5", 1e5},
      {"1E-5", 1e-5},
      {"1e+5", 1e5},
      {"2.5e-3", 2.5e-3},
      {".5E1", 5},
      {"0x1p-2", 0.25},
      {"0X1.8P+1", 3},
      {"0x.8p1", 1},
      {"0x1.p0", 1},
      {"-0x10p0", -16},
      {"0xAbP0", 171},
      {"inf", inf},
      {"+Inf", inf},
      {"-INF", -inf},
      {"Infinity", inf},
      {"-iNfInItY", -inf},
      {"1e-400", 0},  // underflow is not an error
      {"-1e-400", -0.0},
      {"4.9e-324", 4.9e-324},  // smallest subnormal
      {"0x1p-1074", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    Result<double> parsed = ParseFloatValue(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(parsed.value(), c.value) << c.text;
    // 0 and -0.0 compare equal, so the sign is checked separately. This is what tells "-1e-400",
    // which underflows to -0.0, from "1e-400".
    EXPECT_EQ(std::signbit(parsed.value()), std::signbit(c.value)) << c.text;
  }
  // NaN is not equal to itself, so these texts cannot go in the table above and are tested with
  // isnan.
  for (const std::string nan : {"nan", "NaN", "NAN", "-nAn", "+nan"}) {
    Result<double> parsed = ParseFloatValue(nan);
    ASSERT_TRUE(parsed.ok()) << nan;
    EXPECT_TRUE(std::isnan(parsed.value())) << nan;
  }
}

TEST(ParseFloatValue, RejectedForms) {
  // Several rows sit between the two grammars. "0x1e1" is refused because 'e' is a hex digit and
  // no 'p' follows, "1p5" because a decimal number takes only 'e', and "0x1.8" because a
  // hexadecimal number needs an exponent. Others are texts that strtod would take in part or in
  // full, such as " 1", "0x1" and "nan(1)".
  for (const std::string text :
       {"",     " ",    " 1",   "1 ",      "1_000",     "1,5",   "e5",     ".",     "-.",       "1e",    "1e+",
        "1e-",  "+",    "-",    "++1",     "+-1",       "1.2.3", "1e5.0",  "1e1e1", "1f",       "1d",    "0b101",
        "0x",   "0x1",  "0x1p", "0x1.8",   "0x1e5",     "0xp1",  "0x.p1",  "0x1p+", "0x1pA",    "0x1e1", "1p5",
        "x1p0", "inf1", "infi", "infinit", "infinityy", "nana",  "nan(1)", "in",    "\xd9\xa3", "1\n"}) {
    Result<double> parsed = ParseFloatValue(text);
    // The streamed value is evaluated only when the assertion fails, which is when the text was
    // wrongly accepted and a value exists.
    ASSERT_FALSE(parsed.ok()) << testing::PrintToString(text) << " gave " << parsed.value();
    EXPECT_TRUE(parsed.error().Is(FlagParseError())) << text;
    EXPECT_EQ(parsed.error().text(), "parse error");
  }
}

TEST(ParseFloatValue, OverflowIsOutOfRange) {
  // The rows lie on or beyond the edge: the largest double is just under 1.8e308, and "-0x2p1023"
  // is -2^1024. In the last row the exponent alone would fit, and the long mantissa pushes the
  // value over.
  for (const std::string text :
       {"1e309", "-1e309", "1.8e308", "0x1p1024", "-0x2p1023", "1000000000000000000000000000000000000000e300"}) {
    Result<double> parsed = ParseFloatValue(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_TRUE(parsed.error().Is(FlagRangeError())) << text;
    EXPECT_EQ(parsed.error().text(), "value out of range");
  }
}

TEST(WriteEarlyExit, WritesTextAndReturnsStatus) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EarlyExit exit{2, "message\nUsage of p:\n"};
  // The text is far smaller than a pipe's buffer, so this write finishes although nobody is
  // reading yet.
  EXPECT_EQ(WriteEarlyExit(exit, fds[1]), 2);
  // The write end must be closed before reading, because read returns 0 only when no writer is
  // left. Otherwise the loop below would wait forever.
  close(fds[1]);
  std::string got;
  char buf[64];
  // Collects until read returns 0 or fails, since one call may return only part of the text.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got, exit.stderr_text);
}

}  // namespace
}  // namespace tts

namespace tts {
namespace {

TEST(ParseIntValue, AcceptsSignedDecimalAndChecksRange) {
  // The table pairs both ends of the range with their nearest neighbours outside it. The long row
  // of nines does not even fit in 64 unsigned bits, so it takes the conversion's own overflow path
  // and not the comparison with the limit.
  const struct {
    std::string text;
    std::optional<int64_t> value;  // nullopt: rejected
    bool out_of_range;
  } cases[] = {
      {"0", 0, false},
      {"42", 42, false},
      {"+7", 7, false},
      {"-7", -7, false},
      {"9223372036854775807", INT64_MAX, false},
      {"-9223372036854775808", INT64_MIN, false},
      {"9223372036854775808", std::nullopt, true},
      {"-9223372036854775809", std::nullopt, true},
      {"99999999999999999999999", std::nullopt, true},
      {"", std::nullopt, false},
      {"-", std::nullopt, false},
      {"+-1", std::nullopt, false},
      {"1.5", std::nullopt, false},
      {"0x10", std::nullopt, false},
      {" 1", std::nullopt, false},
      {"1e3", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Result<int64_t> parsed = ParseIntValue(c.text);
    if (c.value) {
      ASSERT_TRUE(parsed.ok()) << c.text;
      EXPECT_EQ(*parsed, *c.value);
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      // The flag matters only in rows without a value, where it chooses which of the two causes is
      // expected.
      EXPECT_TRUE(parsed.error().Is(c.out_of_range ? FlagRangeError() : FlagParseError())) << c.text;
    }
  }
}

TEST(FlagSet, IntOptionsParseAndShowTheirDefault) {
  FlagSet flags("server");
  int64_t queue = 0;
  // Starts at 5 so that the check after registration proves AddInt wrote its default of 0.
  int64_t zero = 5;
  flags.AddInt("max_queue", "waiting calls", 16, &queue);
  flags.AddInt("zero", "no default shown", 0, &zero);
  EXPECT_EQ(zero, 0);
  // The default of 16 is shown and the default of 0 is not.
  EXPECT_EQ(flags.Usage(),
            "Usage of server:\n  -max_queue int\n    \twaiting calls (default 16)\n"
            "  -zero int\n    \tno default shown\n");
  const std::vector<std::string> good{"-max_queue", "3"};
  ASSERT_TRUE(flags.Parse(good).ok());
  EXPECT_EQ(queue, 3);
  const std::vector<std::string> bad{"-max_queue=x"};
  ParseOutcome outcome = flags.Parse(bad);
  ASSERT_FALSE(outcome.ok());
  // Compares only the first line, as the usage text follows the message after a line break.
  EXPECT_EQ(outcome.exit.stderr_text.substr(0, outcome.exit.stderr_text.find('\n')),
            "invalid value \"x\" for flag -max_queue: parse error");
}

}  // namespace
}  // namespace tts
