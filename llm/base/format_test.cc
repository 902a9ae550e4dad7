/*
 * Pins the exact text that Quote, FormatFixed and the two FormatShortest overloads produce. Tests
 * lay out a table of inputs and expected strings and walk it with EXPECT_EQ, so a failing row does
 * not hide the rows after it. Quote tables share one helper, while the number tables loop in
 * place. Expected strings are C++ literals of already escaped text, so a backslash in the output
 * is written twice here.
 */
#include "llm/base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tts {
namespace {

// The input is a std::string rather than a char pointer so that a row can hold a NUL byte:
// std::string("\0", 1) keeps length 1, where a bare literal would convert to an empty string.
struct QuoteCase {
  std::string input;
  std::string quoted;
};

void ExpectQuotes(const QuoteCase* begin, const QuoteCase* end) {
  for (const QuoteCase* c = begin; c != end; ++c) {
    // PrintToString escapes unprintable bytes, so a row made of control characters can still be
    // recognised in a failure message.
    EXPECT_EQ(Quote(c->input), c->quoted) << "input bytes: " << testing::PrintToString(c->input);
  }
}

TEST(Quote, AsciiEscapesAndControlCharacters) {
  // The third row traces as follows: the four characters a, quote, b, backslash become eight, two
  // for the outer quotes and one extra for each escaped character. 0x1f and 0x7f are the edges of
  // the \x range, and the single quote needs no escape because the result is double-quoted.
  const QuoteCase cases[] = {
      {"", "\"\""},
      {"plain text 123 ~!@#$%^&*()", "\"plain text 123 ~!@#$%^&*()\""},
      {"a\"b\\", "\"a\\\"b\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\x01", "\"\\x01\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"\x1f", "\"\\x1f\""},
      {"\x7f", "\"\\x7f\""},
      {"'", "\"'\""},
  };
  ExpectQuotes(std::begin(cases), std::end(cases));
}

TEST(Quote, InvalidUtf8BytesEscapedOneByOne) {
  // Quote moves on by one byte after a decoding failure, so a bad sequence yields one \x escape
  // per byte. In the third row e6 opens a three-byte sequence that z breaks: e6 is escaped, then
  // 97 fails as a stray continuation byte, then z decodes normally.
  const QuoteCase cases[] = {
      {"\xff", "\"\\xff\""},
      {"\x80", "\"\\x80\""},                                      // stray continuation byte
      {"a\xe6\x97z", "\"a\\xe6\\x97z\""},                         // truncated, resumes at 'z'
      {"\xe6\x97", "\"\\xe6\\x97\""},                             // truncated at the end
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                             // overlong '/'
      {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},                    // overlong, three bytes
      {"\xf0\x80\x80\xaf", "\"\\xf0\\x80\\x80\\xaf\""},           // overlong, four bytes
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                    // encoded surrogate U+D800
      {"\xed\xbf\xbf", "\"\\xed\\xbf\\xbf\""},                    // encoded surrogate U+DFFF
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},           // beyond U+10FFFF
      {"\xf8\x88\x80\x80\x80", "\"\\xf8\\x88\\x80\\x80\\x80\""},  // five-byte form
      {"\xc3\xa9\xc3", "\"\xc3\xa9\\xc3\""},                      // valid é, then a lone lead
  };
  ExpectQuotes(std::begin(cases), std::end(cases));
}

TEST(Quote, PrintableNonAsciiKeptAsIs) {
  // Bytes are copied from the input, not re-encoded or normalised, so e plus a combining accent
  // stays three bytes. U+D7A3 shares its lead byte ed with the encoded surrogates, which shows
  // that only the surrogate range is rejected.
  const QuoteCase cases[] = {
      {"é日本😀", "\"é日本😀\""},
      {"\xed\x9e\xa3", "\"\xed\x9e\xa3\""},  // U+D7A3, the last Hangul syllable
      {"e\xcc\x81", "\"e\xcc\x81\""},        // combining acute accent (Mn)
      {"¼€", "\"¼€\""},                      // No, Sc
      {"\U00010348", "\"\U00010348\""},      // Gothic letter above U+FFFF (Lo)
      {"«»", "\"«»\""},                      // Pi, Pf
  };
  ExpectQuotes(std::begin(cases), std::end(cases));
}

TEST(Quote, NonPrintableNonAsciiEscapedByCodePoint) {
  const QuoteCase cases[] = {
      {"\u00a0", "\"\\u00a0\""},          // no-break space (Zs)
      {"\u0085", "\"\\u0085\""},          // C1 control
      {"\u200b", "\"\\u200b\""},          // zero width space (Cf)
      {"\u2028", "\"\\u2028\""},          // line separator (Zl)
      {"\u2029", "\"\\u2029\""},          // paragraph separator (Zp)
      {"\u3000", "\"\\u3000\""},          // ideographic space
      {"\ufeff", "\"\\ufeff\""},          // byte order mark
      {"\ue000", "\"\\ue000\""},          // private use
      {"\xed\x9f\xbf", "\"\\ud7ff\""},    // unassigned, just below the surrogates
      {"\xef\xbf\xbf", "\"\\uffff\""},    // noncharacter U+FFFF (unassigned)
      {"\U000e0001", "\"\\U000e0001\""},  // language tag (Cf)
      {"\U0010ffff", "\"\\U0010ffff\""},  // private use plane 16
      {"a\u00a0b", "\"a\\u00a0b\""},
  };
  ExpectQuotes(std::begin(cases), std::end(cases));
}

TEST(FormatFixed, SixDecimals) {
  // Zero keeps its sign, and 1e20, too large for a 64-bit integer, is still written without an
  // exponent. Rows compare text, so NaN can be tested like the rest although it never equals
  // itself.
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {1, "1.000000"},
      {0.1, "0.100000"},
      {0, "0.000000"},
      {-0.0, "-0.000000"},
      {-2.5, "-2.500000"},
      {1.0000005, "1.000001"},  // rounds at the sixth decimal
      {0.0000004, "0.000000"},
      {123456789.125, "123456789.125000"},
      {1e20, "100000000000000000000.000000"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFixed(c.value), c.text) << c.value;
}

TEST(FormatShortest, ShortestDigitsInPlainOrExponentForm) {
  // The rows straddle both layout limits: 999999 has exponent 5 and stays plain while 1e6
  // switches, and 0.0001 has exponent -4 and stays plain while 0.00001 switches. For 0.00012 the
  // digits "12" follow "0." and three zeros; for 100 the single digit "1" is padded with two
  // zeros.
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {1, "1"},
      {0.5, "0.5"},
      {100, "100"},
      {0.1, "0.1"},
      {0, "0"},
      {-0.0, "-0"},
      {-1.25, "-1.25"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e20, "1e+20"},
      {123456789012345680000.0, "1.2345678901234568e+20"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {-0.000015, "-1.5e-05"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatShortest(c.value), c.text) << c.text;
}

TEST(FormatShortest, FloatsInTheirOwnShortestDigits) {
  // The field must be float, since its type selects the overload; a double field would test the
  // other one. 1.00000012f is the next float above 1, and eight digits are enough to tell it from
  // its neighbours.
  const struct {
    float value;
    std::string text;
  } cases[] = {
      {0.1f, "0.1"},
      {0.25f, "0.25"},
      {4.5f, "4.5"},
      {-1.0f, "-1"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-5f, "1e-05"},
      {1.00000012f, "1.0000001"},
      {std::numeric_limits<float>::infinity(), "+Inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatShortest(c.value), c.text) << c.text;
  // The widened double keeps its own digits.
  EXPECT_EQ(FormatShortest(static_cast<double>(0.1f)), "0.10000000149011612");
}

}  // namespace
}  // namespace tts
