/*
 * Turns numbers, dates, times, amounts, phone numbers and abbreviations in plain text into the
 * words they are said with. ReadWrittenForms walks the text from left to right, asks
 * Scanner::FormAt at each stop, and hands SpokenText either a reading with its source span or the
 * text as written. FormAt chooses matchers by the first character; a matcher gives an end and
 * words, or nullopt, and when all refuse the text stays as it is. SettledEnd tells how much of a
 * growing text can be read without what follows. The other Read functions accept a string only if
 * one form fills it.
 */
#include "llm/tts_server/text/written_forms.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/tts_server/text/word_characters.h"

namespace tts_server {
namespace {

using std::string_view;

// ---- Words for numbers ----

constexpr string_view kOnes[20] = {"zero",     "one",     "two",     "three",     "four",     "five",    "six",
                                   "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
                                   "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Entries 0 and 1 just hold their places so that n / 10 can be the index; values below 20 take
// their words from kOnes.
constexpr string_view kTens[10] = {"",      "",      "twenty",  "thirty", "forty",
                                   "fifty", "sixty", "seventy", "eighty", "ninety"};

// Longest integer spelled out; longer digit runs are read digit by digit.
constexpr size_t kMaxSpelledDigits = 15;

// n must be below 1000. Zero appends nothing, which lets CardinalWords pass on an empty remainder.
// 342 gives "three hundred", then a space because 42 is left, then "forty-two".
void AppendBelowThousand(unsigned n, std::string& out) {
  if (n >= 100) {
    out += kOnes[n / 100];
    out += " hundred";
    n %= 100;
    if (n > 0) out += ' ';
  }
  if (n >= 20) {
    out += kTens[n / 10];
    if (n % 10 > 0) {
      out += '-';
      out += kOnes[n % 10];
    }
  } else if (n > 0) {
    out += kOnes[n];
  }
}

// n below 10^15.
std::string CardinalWords(uint64_t n) {
  // Needs its own case: the loop and AppendBelowThousand both add nothing for 0, so the result
  // would be empty.
  if (n == 0) return "zero";
  static constexpr struct {
    uint64_t size;
    string_view name;
  } kScales[] = {
      {1'000'000'000'000, "trillion"}, {1'000'000'000, "billion"}, {1'000'000, "million"}, {1'000, "thousand"}};
  std::string out;
  // Goes from the largest scale down, and each step keeps the remainder for the next. 1,234,000
  // gives "one million", leaves 234,000 for "two hundred thirty-four thousand", and then leaves 0,
  // so no space is added at the end. The limit of 10^15 keeps the trillions below 1000, as
  // AppendBelowThousand needs.
  for (const auto& scale : kScales) {
    if (n < scale.size) continue;
    AppendBelowThousand(static_cast<unsigned>(n / scale.size), out);
    out += ' ';
    out += scale.name;
    n %= scale.size;
    if (n > 0) out += ' ';
  }
  AppendBelowThousand(static_cast<unsigned>(n), out);
  return out;
}

// Takes ASCII digits and nothing else, since c - '0' is the index into kOnes. Zeros are kept: "05"
// gives "zero five". An empty view gives an empty string.
std::string DigitWords(string_view digits) {
  std::string out;
  for (char c : digits) {
    if (!out.empty()) out += ' ';
    out += kOnes[c - '0'];
  }
  return out;
}

// "twenty-one" -> "twenty-first".
std::string OrdinalOf(std::string words) {
  // Only the last word changes, and it begins after the last space or hyphen: in "one hundred
  // twenty-one" that is "one", which becomes "first".
  const size_t cut = words.find_last_of(" -");
  const size_t last = cut == std::string::npos ? 0 : cut + 1;
  static constexpr struct {
    string_view cardinal, ordinal;
  } kIrregular[] = {{"one", "first"},    {"two", "second"}, {"three", "third"},   {"five", "fifth"},
                    {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}};
  for (const auto& irregular : kIrregular) {
    if (string_view(words).substr(last) == irregular.cardinal) {
      words.replace(last, std::string::npos, irregular.ordinal);
      return words;
    }
  }
  // "twenty" gives "twentieth", and what is left over takes a plain "th". words must not be empty,
  // because back() has no meaning on an empty string.
  if (words.back() == 'y') {
    words.pop_back();
    words += "ieth";
  } else {
    words += "th";
  }
  return words;
}

// "nineteen ninety" -> "nineteen nineties", "third" -> "thirds".
std::string PluralOf(std::string words) {
  // Looks at the last letter alone, so "nineteen hundred" gives "nineteen hundreds". words must
  // not be empty here either.
  if (words.back() == 'y') {
    words.pop_back();
    words += "ies";
  } else {
    words += 's';
  }
  return words;
}

// A four-digit year as it is said: "nineteen oh five", "two thousand
// nine", "twenty twenty-six", "nineteen hundred".
std::string YearWords(unsigned year) {
  // The year is said as two pairs of digits, so 1984 splits into 19 and 84. The returns below take
  // out the years that are not said that way, and their order matters: 2000 to 2009 must leave
  // before the " oh " case, or 2009 would be "twenty oh nine".
  const unsigned high = year / 100, low = year % 100;
  if (year >= 2000 && year < 2010) return year == 2000 ? "two thousand" : "two thousand " + std::string(kOnes[low]);
  // A round thousand such as 3000 reads as a plain number, while 1900 has a high part of 19 and
  // reads "nineteen hundred".
  if (low == 0) return high % 10 == 0 ? CardinalWords(year) : CardinalWords(high) + " hundred";
  if (low < 10) return CardinalWords(high) + " oh " + std::string(kOnes[low]);
  return CardinalWords(high) + " " + CardinalWords(low);
}

// These names are both matched and spoken. MonthAt also compares lengths with them to tell a
// shortened name from a full one.
constexpr string_view kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// year 0: unknown, so February 29 may be.
bool IsValidDay(unsigned month, unsigned day, unsigned year) {
  static constexpr unsigned kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it is used as an index. February has 29 in the table, and the next
  // line takes that day away when a known year is not a leap year, so 29 February 2023 is refused.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  return !(month == 2 && day == 29 && year != 0 && !IsLeapYear(year));
}

// "December seventeenth, twenty twenty-six" (month first) or "the
// seventeenth of December twenty twenty-six" (day first); year 0: none.
std::string DateWords(unsigned month, unsigned day, unsigned year, bool day_first) {
  // month and day must have passed IsValidDay already, because month - 1 is used as an index
  // unchecked. The comma before the year belongs to the month-first order alone.
  std::string out;
  const std::string ordinal = OrdinalOf(CardinalWords(day));
  if (day_first) {
    out = "the " + ordinal + " of " + std::string(kMonths[month - 1]);
    if (year != 0) out += " " + YearWords(year);
  } else {
    out = std::string(kMonths[month - 1]) + " " + ordinal;
    if (year != 0) out += ", " + YearWords(year);
  }
  return out;
}

// ---- Characters ----

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
// c is one of `set` (never the NUL byte).
bool IsOneOf(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }
bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One character of the text: its code point, -1 for a byte that does not
// begin valid UTF-8 (taken alone), and its length in bytes.
struct Char {
  int32_t code;
  size_t size;
};

// i must be inside the text. ASCII is answered without utf8proc. For the rest, the length passed
// is what remains of the text, so a sequence cut off at the end fails instead of being read past
// it.
Char DecodeAt(string_view text, size_t i) {
  const unsigned char first = static_cast<unsigned char>(text[i]);
  if (first < 0x80) return {first, 1};
  utf8proc_int32_t code = -1;
  const utf8proc_ssize_t size = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                                 static_cast<utf8proc_ssize_t>(text.size() - i), &code);
  // A bad byte counts as one byte long, so a loop that adds size still moves forward.
  if (size <= 0) return {-1, 1};
  return {code, static_cast<size_t>(size)};
}

// Letters, digits and marks, and bytes that are not UTF-8: nothing that
// joins onto them is a form of its own.
bool IsWordCode(int32_t code) {
  if (code < 0) return true;
  // The underscore is not in the letter, mark or number categories, so it is named here. With it,
  // "5_a" counts as one word and no form may end after the 5.
  return code == '_' || IsLetterMarkOrNumber(static_cast<char32_t>(code));
}

// Tabs and line breaks are control characters by category, so ASCII goes through its own list.
// Above ASCII the three separator categories count, the no-break space among them. A bad byte (-1)
// is not a space and so does not split a token in SettledEnd.
bool IsSpaceCode(int32_t code) {
  if (code < 0) return false;
  if (code < 0x80) return IsAsciiSpace(static_cast<char>(code));
  const utf8proc_category_t category = utf8proc_category(code);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

// Title-case letters, single code points that join a capital with a small letter, count as
// capitals. NameAt relies on this to see whether a name follows.
bool IsUpperCode(int32_t code) {
  if (code < 0) return false;
  const utf8proc_category_t category = utf8proc_category(code);
  return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LT;
}

// ---- Tables ----

struct Unit {
  string_view written, singular, plural;
};
// The order of rows has no effect, because Quantity keeps the longest entry that fits: in "5 km/h"
// both "km" and "km/h" fit and the second wins. Letter case does matter, so "ml" and "mL" have a
// row each.
constexpr Unit kUnits[] = {
    {"km/h", "kilometer per hour", "kilometers per hour"},
    {"m/s", "meter per second", "meters per second"},
    {"km", "kilometer", "kilometers"},
    {"cm", "centimeter", "centimeters"},
    {"mm", "millimeter", "millimeters"},
    {"m", "meter", "meters"},
    {"kg", "kilogram", "kilograms"},
    {"mg", "milligram", "milligrams"},
    {"g", "gram", "grams"},
    {"ml", "milliliter", "milliliters"},
    {"mL", "milliliter", "milliliters"},
    {"l", "liter", "liters"},
    {"L", "liter", "liters"},
    {"mph", "mile per hour", "miles per hour"},
    {"\u00B0C", "degree Celsius", "degrees Celsius"},
    {"\u00B0F", "degree Fahrenheit", "degrees Fahrenheit"},
    {"\u00B0", "degree", "degrees"},
    {"ms", "millisecond", "milliseconds"},
    {"s", "second", "seconds"},
    {"min", "minute", "minutes"},
    {"h", "hour", "hours"},
    {"TB", "terabyte", "terabytes"},
    {"GB", "gigabyte", "gigabytes"},
    {"MB", "megabyte", "megabytes"},
    {"KB", "kilobyte", "kilobytes"},
    {"kB", "kilobyte", "kilobytes"},
    {"GHz", "gigahertz", "gigahertz"},
    {"MHz", "megahertz", "megahertz"},
    {"kHz", "kilohertz", "kilohertz"},
    {"Hz", "hertz", "hertz"},
};

// MoneyWords tests minor_plural to learn whether a minor unit exists, so both minor names must be
// filled in or both left empty.
struct Currency {
  string_view singular, plural;
  string_view minor_singular, minor_plural;  // empty: amounts have no minor unit
};
constexpr Currency kDollar{"dollar", "dollars", "cent", "cents"};
constexpr Currency kEuro{"euro", "euros", "cent", "cents"};
constexpr Currency kPound{"pound", "pounds", "penny", "pence"};
// Without a minor unit, decimals are read as digits: 5.50 yen is "five point five zero yen".
constexpr Currency kYen{"yen", "yen", "", ""};

// The Currency is held by value, so each row has an address of its own. AmountAfterCurrency
// compares these addresses to see whether both ends of a range carry the same symbol.
struct CurrencyName {
  string_view written;
  Currency currency;
};
constexpr CurrencyName kCurrencySymbols[] = {{"$", kDollar}, {"\u20AC", kEuro}, {"\u00A3", kPound}, {"\u00A5", kYen}};
constexpr CurrencyName kCurrencyCodes[] = {
    {"USD", kDollar},
    {"EUR", kEuro},
    {"GBP", kPound},
    {"JPY", kYen},
    {"CAD", {"Canadian dollar", "Canadian dollars", "cent", "cents"}},
    {"AUD", {"Australian dollar", "Australian dollars", "cent", "cents"}},
    {"CHF", {"Swiss franc", "Swiss francs", "centime", "centimes"}},
    {"INR", {"rupee", "rupees", "", ""}},
    {"CNY", {"yuan", "yuan", "", ""}},
};

// The whole word must match, in capitals: "USD" is found, "usd" and "USDT" are not. An empty word
// matches no row. The pointer leads into a constant table and stays valid.
const Currency* CurrencyCode(string_view word) {
  for (const auto& code : kCurrencyCodes)
    if (word == code.written) return &code.currency;
  return nullptr;
}

// Dots inside the word are part of `written`, so AbbreviationAt has to step over "e.g" as one word
// before it looks it up.
struct Abbreviation {
  string_view written;  // without its final dot
  string_view spoken;
  bool title;             // written capitalised, exactly; else lower case, or capitalised at a sentence's start
  bool needs_name;        // read only before a capitalised name
  bool may_end_sentence;  // its dot may also end the sentence
};
// needs_name is what tells two uses of one spelling apart: "St. Mary" reads as "Saint Mary", while
// "Main St. is" stays as written because no capital follows.
constexpr Abbreviation kAbbreviations[] = {
    {"e.g", "for example", false, false, false},
    {"i.e", "that is", false, false, false},
    {"etc", "et cetera", false, false, true},
    {"vs", "versus", false, false, false},
    {"approx", "approximately", false, false, false},
    {"Mr", "Mister", true, false, false},
    {"Mrs", "Missus", true, false, false},
    {"Ms", "Miz", true, false, false},
    {"Dr", "Doctor", true, true, false},
    {"St", "Saint", true, true, false},
    {"Prof", "Professor", true, true, false},
    {"Jr", "Junior", true, false, true},
};

// The entry `word` is written as, and whether it is capitalised where the
// entry is not.
const Abbreviation* AbbreviationFor(string_view word, bool* capitalised) {
  *capitalised = false;
  for (const auto& entry : kAbbreviations) {
    // This also keeps an empty word away from word[0] below, since no entry is empty.
    if (word.size() != entry.written.size()) continue;
    if (word == entry.written) return &entry;
    // Titles match exactly or not at all, so "DR" and "dr" are not found.
    if (entry.title) continue;
    bool lower_rest = true, upper_all = true;
    for (size_t k = 0; k < word.size(); ++k) {
      const char lower = (word[k] >= 'A' && word[k] <= 'Z') ? static_cast<char>(word[k] + 32) : word[k];
      if (lower != entry.written[k]) {
        // Clearing both flags makes the test after the loop fail, and the search goes on with the
        // next entry.
        lower_rest = upper_all = false;
        break;
      }
      if (k > 0 && word[k] != entry.written[k]) lower_rest = false;
      // Dots are passed over here, so "E.G" still counts as all capitals.
      if (IsAsciiLetter(word[k]) && !IsAsciiUpper(word[k])) upper_all = false;
    }
    // Accepts "Etc" and "ETC" for "etc", but not "eTc". Both accepted spellings make
    // AbbreviationAt capitalise the first letter of the spoken words.
    if ((lower_rest && IsAsciiUpper(word[0])) || upper_all) {
      *capitalised = true;
      return &entry;
    }
  }
  return nullptr;
}

// 1-12 for a month's name or its usual abbreviation, capitalised or in
// capitals; 0 for any other word.
unsigned MonthOf(string_view word) {
  static constexpr struct {
    string_view name;
    unsigned month;
  } kAbbreviated[] = {{"Jan", 1}, {"Feb", 2}, {"Mar", 3},  {"Apr", 4},  {"Jun", 6},  {"Jul", 7},
                      {"Aug", 8}, {"Sep", 9}, {"Sept", 9}, {"Oct", 10}, {"Nov", 11}, {"Dec", 12}};
  // The first letter must be a capital, which keeps the verb "may" from being a month. The size
  // test comes first, so an empty word does not reach word[0].
  auto same = [&](string_view name) {
    if (word.size() != name.size() || word[0] != name[0]) return false;
    bool exact = true, capitals = true;
    for (size_t k = 1; k < word.size(); ++k) {
      if (word[k] != name[k]) exact = false;
      // Each name is lower case after its first letter, and 32 less is the ASCII capital, so "DEC"
      // matches "Dec" and "DeC" matches neither way.
      if (word[k] != name[k] - 32) capitals = false;
    }
    return exact || capitals;
  };
  // "May" is as short as its abbreviation would be, so it is found here and has no row in the
  // other table.
  for (unsigned m = 0; m < 12; ++m)
    if (same(kMonths[m])) return m + 1;
  for (const auto& abbreviated : kAbbreviated)
    if (same(abbreviated.name)) return abbreviated.month;
  return 0;
}

// Expects the word without its final dot, as MayJoinNext passes it: "p.m", not "p.m." or "pm".
bool IsDottedMeridiem(string_view word) {
  return word.size() == 3 && (word[0] == 'a' || word[0] == 'p' || word[0] == 'A' || word[0] == 'P') && word[1] == '.' &&
         (word[2] == 'm' || word[2] == 'M');
}

// ---- Numbers as written ----

// An unsigned number: digits, maybe thousands separators, maybe a decimal
// part.
struct Numeral {
  // A position in the scanned text, one past the number's last byte, not a length.
  size_t end = 0;
  std::string whole;     // the digits before the point, separators dropped
  std::string fraction;  // the digits after it
  bool grouped = false, point = false;
};

// Needs digits only and does not check for overflow, so callers limit the length first: 15 digits
// at most in this code, which fits with room to spare. An empty view gives 0.
uint64_t ValueOf(string_view digits) {
  uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
  return value;
}

// Used by RangeWords to see which end is larger. Without a fraction the string is like "12.",
// which strtod reads as 12. Very long digit runs work too, though rounded.
double DoubleOf(const Numeral& n) { return std::strtod((n.whole + "." + n.fraction).c_str(), nullptr); }

// Decides between singular and plural. "1.0" is not one, so it takes the plural: "one point zero
// meters".
bool IsOne(const Numeral& n) { return n.whole == "1" && !n.point; }

// A year standing alone: four digits, no separator, 1100-2099.
bool IsYear(const Numeral& n) {
  // A separator or a decimal part rules a year out: "1,990" is an amount. The length test comes
  // before ValueOf and keeps its input short.
  if (n.grouped || n.point || n.whole.size() != 4 || n.whole[0] == '0') return false;
  const uint64_t value = ValueOf(n.whole);
  return value >= 1100 && value <= 2099;
}

std::string WholeWords(const std::string& whole, bool grouped) {
  // Runs of more than 15 digits go digit by digit, which also keeps CardinalWords inside its
  // range. So do ungrouped numbers with a leading zero: "007" is "zero zero seven".
  if (whole.size() > kMaxSpelledDigits || (!grouped && whole.size() > 1 && whole[0] == '0')) return DigitWords(whole);
  return CardinalWords(ValueOf(whole));
}

// The part after the point is read by digits with its final zeros kept: "3.50" is "three point
// five zero".
std::string NumeralWords(const Numeral& n) {
  std::string out = WholeWords(n.whole, n.grouped);
  if (n.point) out += " point " + DigitWords(n.fraction);
  return out;
}

// "10-20" and "1990-2000"; "2020-21" too. nullopt unless it rises.
std::optional<std::string> RangeWords(const Numeral& from, const Numeral& to) {
  // Must come before the test for rising ends, because 21 is less than 2020. For "2020-21" the
  // last two digits are compared, 21 with 20, and the words are "twenty twenty to twenty-one".
  if (IsYear(from) && !to.point && !to.grouped && to.whole.size() == 2 &&
      ValueOf(to.whole) > ValueOf(from.whole) % 100) {
    return YearWords(static_cast<unsigned>(ValueOf(from.whole))) + " to " + CardinalWords(ValueOf(to.whole));
  }
  // Equal ends are refused as well as falling ones.
  if (!(DoubleOf(to) > DoubleOf(from))) return std::nullopt;
  // Both ends must look like years to be said as years. "1990-3000" is read as two plain numbers.
  if (IsYear(from) && IsYear(to)) {
    return YearWords(static_cast<unsigned>(ValueOf(from.whole))) + " to " +
           YearWords(static_cast<unsigned>(ValueOf(to.whole)));
  }
  return NumeralWords(from) + " to " + NumeralWords(to);
}

// "$1,234.56" -> "one thousand two hundred thirty-four dollars and
// fifty-six cents"; `to` for a range, `magnitude` for "million" and the
// like.
std::optional<std::string> MoneyWords(string_view sign, const Numeral& amount, const std::optional<Numeral>& to,
                                      string_view magnitude, const Currency& currency) {
  // sign is spoken text that brings its own space, such as "minus ", or it is empty.
  std::string out(sign);
  // A range or a magnitude takes the plural and is not split into major and minor units: "$1.5M"
  // is "one point five million dollars" and "$5-10" is "five to ten dollars".
  if (to || !magnitude.empty()) {
    if (to) {
      std::optional<std::string> range = RangeWords(amount, *to);
      if (!range) return std::nullopt;
      out += *range;
    } else {
      out += NumeralWords(amount);
    }
    if (!magnitude.empty()) out += " " + std::string(magnitude);
    return out + " " + std::string(currency.plural);
  }
  // Checked before ValueOf, which would overflow on a longer run; such amounts go to the last
  // return and are read by digits.
  const bool spelled = amount.whole.size() <= kMaxSpelledDigits;
  // Exactly two decimals make a minor unit. "$1.50" is "one dollar and fifty cents", but "$1.5" is
  // "one point five dollars".
  if (amount.point && amount.fraction.size() == 2 && !currency.minor_plural.empty() && spelled) {
    const uint64_t major = ValueOf(amount.whole), minor = ValueOf(amount.fraction);
    std::string minor_words =
        CardinalWords(minor) + " " + std::string(minor == 1 ? currency.minor_singular : currency.minor_plural);
    // "$0.50" is just "fifty cents". "$0.00" goes on and becomes "zero dollars", since some unit
    // has to be said.
    if (major == 0 && minor > 0) return out + minor_words;
    out += CardinalWords(major) + " " + std::string(major == 1 ? currency.singular : currency.plural);
    if (minor > 0) out += " and " + minor_words;
    return out;
  }
  return out + NumeralWords(amount) + " " + std::string(IsOne(amount) ? currency.singular : currency.plural);
}

// 3/4 gives "three quarters" and 5/16 gives "five sixteenths", through the ordinal and then its
// plural. Two has its own plural because PluralOf would only add an "s" to "half".
std::string FractionWords(uint64_t numerator, uint64_t denominator) {
  std::string out = CardinalWords(numerator) + " ";
  std::string part = denominator == 2   ? std::string("half")
                     : denominator == 4 ? std::string("quarter")
                                        : OrdinalOf(CardinalWords(denominator));
  if (numerator != 1) part = denominator == 2 ? "halves" : PluralOf(part);
  return out + part;
}

// Denominators outside this list, such as 11, are not read as fractions, and "3/11" stays as
// written.
bool IsFractionDenominator(uint64_t d) {
  return (d >= 2 && d <= 10) || d == 12 || d == 16 || d == 32 || d == 64 || d == 100;
}

// ---- The scanner ----

struct Match {
  size_t end;  // one past the form's last byte
  std::string spoken;
};

// Finds the forms of one text. Each matcher takes the position a form
// would begin at and gives the form's end and words, or nullopt.
class Scanner {
 public:
  explicit Scanner(string_view text) : t_(text) {}

  // The form that begins at i, if any.
  std::optional<Match> FormAt(size_t i) const;

  // False past the end of the text, so WordEnd can ask about the character after a joining mark
  // without a check of its own.
  bool IsWordAt(size_t i) const { return i < t_.size() && IsWordCode(DecodeAt(t_, i).code); }
  // i must be inside the text, as DecodeAt reads that byte.
  size_t CharSizeAt(size_t i) const { return DecodeAt(t_, i).size; }
  // The end of the word at i, with what joins it to more of itself
  // ("3.5.1", "2026-13-45", "COVID-19"): left as written when no form fits.
  size_t WordEnd(size_t i) const;

  // Readers of one kind of form, all of the text or nothing.
  std::optional<std::string> Whole(std::optional<Match> match) const {
    // A match that stops short of the text's end is refused, so "5 apples" is not a cardinal even
    // though it begins with one.
    if (!match || match->end != t_.size()) return std::nullopt;
    return std::move(match->spoken);
  }
  std::optional<Match> Cardinal() const;
  std::optional<Match> Ordinal() const;
  std::optional<Match> Date() const;
  std::optional<Match> Time() const { return TimeAt(0); }

 private:
  // Gives NUL past the end, so the matchers can look several bytes ahead without bounds checks:
  // NUL is no digit and no letter, and IsOneOf refuses it.
  char At(size_t i) const { return i < t_.size() ? t_[i] : '\0'; }
  // The bound is needed because substr throws when its start lies beyond the end.
  bool StartsWithAt(size_t i, string_view s) const { return i <= t_.size() && t_.substr(i).starts_with(s); }
  // Returns i itself when no digit is there; callers compare the two to notice an empty run.
  // LettersEnd works the same way.
  size_t DigitsEnd(size_t i) const {
    while (i < t_.size() && IsDigit(t_[i])) ++i;
    return i;
  }
  size_t LettersEnd(size_t i) const {
    while (i < t_.size() && IsAsciiLetter(t_[i])) ++i;
    return i;
  }
  // The length of the one space allowed inside a form (also no-break
  // spaces), or 0.
  size_t InlineSpace(size_t i) const {
    // Tabs, line breaks and a second space do not join, so a number at the end of a line does not
    // pick up a unit from the next one.
    if (At(i) == ' ') return 1;
    if (StartsWithAt(i, "\u00A0")) return 2;
    if (StartsWithAt(i, "\u202F")) return 3;
    return 0;
  }
  // '-' or an en dash: 1 or 3; else 0.
  size_t DashAt(size_t i) const {
    if (At(i) == '-') return 1;
    return StartsWithAt(i, "\u2013") ? 3 : 0;
  }
  bool CanBegin(size_t i) const;
  bool CanEnd(size_t i) const;
  // A capital in any script counts, so "Dr. Émile" has a name after the title. Past the end it is
  // false.
  bool NameAt(size_t i) const {
    return i < t_.size() &&
           (IsAsciiUpper(t_[i]) || (static_cast<unsigned char>(t_[i]) >= 0x80 && IsUpperCode(DecodeAt(t_, i).code)));
  }

  std::optional<Numeral> NumeralAt(size_t i) const;
  // A day of the month: one or two digits, maybe an ordinal suffix.
  std::optional<std::pair<unsigned, size_t>> DayAt(size_t i) const;
  // Four digits, not zero first.
  std::optional<std::pair<unsigned, size_t>> YearAt(size_t i) const;
  // A month's name at i, and its end with any dot.
  std::optional<std::pair<unsigned, size_t>> MonthAt(size_t i) const;
  // The end of a valid ordinal suffix for `whole` at i, or 0.
  size_t OrdinalSuffixEnd(const std::string& whole, size_t i) const;
  // *end is written only when a currency is found.
  const Currency* CurrencyAt(size_t i, size_t* end) const;
  // "k", "M", "bn" after an amount, or " million": the word and its end.
  std::optional<std::pair<string_view, size_t>> MagnitudeAt(size_t i) const;

  std::optional<Match> NumberLed(size_t i) const;
  // In all the matchers that take it, sign is the spoken prefix with its trailing space, or empty.
  // A sign also rules out a range.
  std::optional<Match> Quantity(size_t i, string_view sign) const;
  std::optional<Match> IsoDateAt(size_t i) const;
  std::optional<Match> SlashDateAt(size_t i) const;
  std::optional<Match> DayMonthDateAt(size_t i) const;
  std::optional<Match> MonthLedDateAt(size_t i) const;
  std::optional<Match> TimeAt(size_t i) const;
  std::optional<Match> FractionAt(size_t i) const;
  std::optional<Match> MoneyAt(size_t i, string_view sign) const;
  std::optional<Match> CodeLedMoneyAt(size_t i) const;
  std::optional<Match> AmountAfterCurrency(size_t i, string_view sign, const Currency& currency) const;
  std::optional<Match> DashedPhoneAt(size_t i) const;
  std::optional<Match> ParenthesisedPhoneAt(size_t i) const;
  std::optional<Match> PlusPhoneAt(size_t i) const;
  std::optional<Match> AbbreviationAt(size_t i) const;
  std::optional<Match> LetterLed(size_t i) const;

  // A view, not a copy: the text must outlive the scanner.
  string_view t_;
};

// A form begins at the text's start, after white space or opening
// punctuation; never inside a word or a number ("v2", "3.5").
bool Scanner::CanBegin(size_t i) const {
  if (i == 0) return true;
  const unsigned char before = static_cast<unsigned char>(t_[i - 1]);
  if (before < 0x80) {
    // Other ASCII before the position refuses, apart from the '+' case below. In "x=5" the 5 is
    // therefore left as written.
    if (IsAsciiSpace(static_cast<char>(before)) || IsOneOf(static_cast<char>(before), "([{\"'`*")) return true;
    // "2+3": the '+' is read, then the number after it.
    return before == '+' && i >= 2 && IsDigit(t_[i - 2]) && IsDigit(At(i));
  }
  size_t start = i - 1;
  // Steps back over at most three continuation bytes to reach the first byte of the character
  // before i.
  for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(t_[start]) & 0xC0) == 0x80; ++k) --start;
  const Char c = DecodeAt(t_, start);
  // The decoded character must end exactly at i, so a malformed sequence before the form refuses
  // it. An em dash or a curly quote allows it, a letter of any script does not.
  return c.code >= 0 && start + c.size == i && !IsWordCode(c.code);
}

// A form ends before the text's end, white space or punctuation; not
// before more of a word or number ("3.5.1", "1,2,3", "10-2", "5%x").
bool Scanner::CanEnd(size_t i) const {
  if (i >= t_.size()) return true;
  const unsigned char c = static_cast<unsigned char>(t_[i]);
  if (c < 0x80) {
    // '%' refuses because Quantity has its own branch for it; a number must not end just before a
    // percent sign that did not fit there.
    if (IsWordCode(c) || c == '%') return false;
    return !(IsOneOf(static_cast<char>(c), ".,:/-'") && IsDigit(At(i + 1)));
  }
  const Char next = DecodeAt(t_, i);
  if (IsWordCode(next.code)) return false;
  // An en dash is treated like the ASCII hyphen above.
  return !(next.code == 0x2013 && IsDigit(At(i + next.size)));
}

// Lets the caller pass over a whole refused word such as "3.5.1" in one step. A joining mark
// counts only with a word character after it, so "end." stops before its dot.
size_t Scanner::WordEnd(size_t i) const {
  while (i < t_.size()) {
    if (IsWordAt(i)) {
      i += CharSizeAt(i);
    } else if (IsOneOf(t_[i], ".,:/-'") && IsWordAt(i + 1)) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

std::optional<Numeral> Scanner::NumeralAt(size_t i) const {
  if (!IsDigit(At(i))) return std::nullopt;
  Numeral n;
  size_t p = DigitsEnd(i);
  n.whole.assign(t_.substr(i, p - i));
  // Separators are accepted after one to three leading digits, and each group must have exactly
  // three. "1,234,567" gives whole = "1234567". "1234,567" and "12,3456" are not taken as grouped
  // and are refused just below.
  if (p - i <= 3) {
    while (At(p) == ',' && IsDigit(At(p + 1)) && IsDigit(At(p + 2)) && IsDigit(At(p + 3)) && !IsDigit(At(p + 4))) {
      n.whole.append(t_.substr(p + 1, 3));
      n.grouped = true;
      p += 4;
    }
  }
  if (At(p) == ',' && IsDigit(At(p + 1))) return std::nullopt;  // a list, or separators out of place
  // A point needs a digit after it. In "It cost 3." the numeral ends before the dot, which stays
  // with the sentence.
  if (At(p) == '.' && IsDigit(At(p + 1))) {
    const size_t end = DigitsEnd(p + 1);
    n.fraction.assign(t_.substr(p + 1, end - p - 1));
    n.point = true;
    p = end;
    if ((At(p) == '.' || At(p) == ',') && IsDigit(At(p + 1))) return std::nullopt;  // a version
  }
  n.end = p;
  return n;
}

size_t Scanner::OrdinalSuffixEnd(const std::string& whole, size_t i) const {
  // The length limit keeps ValueOf in range. A leading zero refuses, so "01st" is no ordinal.
  if (whole.empty() || (whole.size() > 1 && whole[0] == '0') || whole.size() > kMaxSpelledDigits) return 0;
  const uint64_t value = ValueOf(whole);
  const uint64_t tens = value % 100, ones = value % 10;
  // 11 to 13 are tested first, on the last two digits: 112 takes "th" although it ends in 2, while
  // 22 takes "nd". A suffix that does not belong to the number, as in "2th", gives 0.
  const char* suffix = (tens >= 11 && tens <= 13) ? "th"
                       : ones == 1                ? "st"
                       : ones == 2                ? "nd"
                       : ones == 3                ? "rd"
                                                  : "th";
  // Both letters are compared in lower case, so "1ST" is accepted.
  auto lower = [](char c) { return static_cast<char>(IsAsciiUpper(c) ? c + 32 : c); };
  if (lower(At(i)) != suffix[0] || lower(At(i + 1)) != suffix[1]) return 0;
  return i + 2;
}

std::optional<std::pair<unsigned, size_t>> Scanner::DayAt(size_t i) const {
  const size_t end = DigitsEnd(i);
  if (end == i || end - i > 2) return std::nullopt;
  const std::string digits(t_.substr(i, end - i));
  // The day is not checked against the month here; IsValidDay does that later. With a wrong suffix
  // the end stays after the digits, and the caller then fails on the letter that follows.
  const size_t suffix = OrdinalSuffixEnd(digits, end);
  return std::pair{static_cast<unsigned>(ValueOf(digits)), suffix ? suffix : end};
}

std::optional<std::pair<unsigned, size_t>> Scanner::YearAt(size_t i) const {
  const size_t end = DigitsEnd(i);
  // The run must be exactly four digits long. As it cannot begin with 0, the year is at least 1000
  // and is not confused with the 0 that DateWords and IsValidDay take as no year.
  if (end - i != 4 || At(i) == '0') return std::nullopt;
  return std::pair{static_cast<unsigned>(ValueOf(t_.substr(i, 4))), end};
}

std::optional<std::pair<unsigned, size_t>> Scanner::MonthAt(size_t i) const {
  const size_t end = LettersEnd(i);
  if (end == i) return std::nullopt;
  const unsigned month = MonthOf(t_.substr(i, end - i));
  if (month == 0) return std::nullopt;
  // The dot is taken after a shortened name, as in "Dec. 17". After a full name, "May" included,
  // it is left in the text.
  return std::pair{month, At(end) == '.' && end - i < kMonths[month - 1].size() ? end + 1 : end};
}

const Currency* Scanner::CurrencyAt(size_t i, size_t* end) const {
  for (const auto& symbol : kCurrencySymbols) {
    if (StartsWithAt(i, symbol.written)) {
      *end = i + symbol.written.size();
      return &symbol.currency;
    }
  }
  // The whole run of letters is looked up, so a code at the start of a longer word is not found.
  // When no letter is there the run is empty and matches nothing.
  const size_t letters = LettersEnd(i);
  if (const Currency* code = CurrencyCode(t_.substr(i, letters - i))) {
    *end = letters;
    return code;
  }
  return nullptr;
}

std::optional<std::pair<string_view, size_t>> Scanner::MagnitudeAt(size_t i) const {
  static constexpr struct {
    string_view written, word;
  } kAttached[] = {{"k", "thousand"}, {"K", "thousand"}, {"mn", "million"},  {"M", "million"}, {"m", "million"},
                   {"bn", "billion"}, {"B", "billion"},  {"tn", "trillion"}, {"T", "trillion"}};
  // CanEnd picks the right row whatever the order: in "5mn" the entry "m" fails because "n"
  // follows, and "mn" fits. AmountAfterCurrency is the caller, so "$5m" is millions, while
  // Quantity reads "5m" as meters.
  for (const auto& attached : kAttached)
    if (StartsWithAt(i, attached.written) && CanEnd(i + attached.written.size()))
      return std::pair{attached.word, i + attached.written.size()};
  if (const size_t space = InlineSpace(i)) {
    for (string_view word : {"thousand", "million", "billion", "trillion"})
      if (StartsWithAt(i + space, word) && CanEnd(i + space + word.size()))
        return std::pair{word, i + space + word.size()};
  }
  return std::nullopt;
}

std::optional<Match> Scanner::NumberLed(size_t i) const {
  // The first match wins. Quantity comes last because it would settle for less: in "5 May" it
  // would read just the 5, and in "3 pm" just the 3.
  for (auto matcher : {&Scanner::IsoDateAt, &Scanner::SlashDateAt, &Scanner::TimeAt, &Scanner::DashedPhoneAt,
                       &Scanner::DayMonthDateAt, &Scanner::FractionAt}) {
    if (std::optional<Match> match = (this->*matcher)(i)) return match;
  }
  return Quantity(i, "");
}

// A number and what follows it: a range, %, an ordinal suffix, "s" of a
// decade, "x", a fraction, a unit, a currency; or the number alone.
std::optional<Match> Scanner::Quantity(size_t i, string_view sign) const {
  const std::optional<Numeral> from = NumeralAt(i);
  if (!from) return std::nullopt;
  const bool is_signed = !sign.empty();
  size_t p = from->end;
  std::optional<Numeral> to;
  // The digit must follow the dash directly. A signed number does not start a range, so "-5-10"
  // finds no form.
  if (const size_t dash = DashAt(p); dash > 0 && !is_signed && IsDigit(At(p + dash))) {
    to = NumeralAt(p + dash);
    if (!to) return std::nullopt;
    p = to->end;
  }
  std::string amount;
  if (to) {
    std::optional<std::string> range = RangeWords(*from, *to);
    // Refuses the whole form; going on with the first number alone would split "10-2".
    if (!range) return std::nullopt;
    amount = std::move(*range);
  } else {
    amount = std::string(sign) + NumeralWords(*from);
  }

  // Works for a range as well: "10-20%" is "ten to twenty percent".
  if (At(p) == '%' && CanEnd(p + 1)) return Match{p + 1, amount + " percent"};
  if ((At(p) == 'x' || At(p) == 'X') && CanEnd(p + 1)) return Match{p + 1, amount + " times"};
  if (!to && !is_signed && !from->point) {
    // NumeralWords comes first and its last word is then changed: "1,000th" is "one thousandth".
    if (const size_t end = OrdinalSuffixEnd(from->whole, p); end > 0 && CanEnd(end))
      return Match{end, OrdinalOf(NumeralWords(*from))};
    // "1990s", "1990's"
    if (IsYear(*from) && from->whole.back() == '0') {
      // Must come before the units, where the "s" would match seconds. 1990 is first "nineteen
      // ninety" and then "nineteen nineties".
      const size_t end = At(p) == 's' ? p + 1 : (At(p) == '\'' && At(p + 1) == 's') ? p + 2 : 0;
      if (end > 0 && CanEnd(end)) return Match{end, PluralOf(YearWords(static_cast<unsigned>(ValueOf(from->whole))))};
    }
    // "2 1/2"
    if (const size_t space = InlineSpace(p); space > 0 && IsDigit(At(p + space))) {
      // "2 1/2" becomes "two and one half". If no fraction follows, the number goes on to the
      // checks below.
      if (std::optional<Match> fraction = FractionAt(p + space))
        return Match{fraction->end, NumeralWords(*from) + " and " + fraction->spoken};
    }
  }
  // A unit or currency, attached or after one space.
  const bool singular = !to && IsOne(*from);
  // Tries the place right after the number and then the one after a space. Without a space both
  // are the same place.
  for (size_t at : {p, p + InlineSpace(p)}) {
    const Unit* best = nullptr;
    for (const Unit& unit : kUnits) {
      // CanEnd rejects a unit that is only the start of a longer word: in "5 min" the entry "m"
      // fails and "min" fits.
      if (StartsWithAt(at, unit.written) && CanEnd(at + unit.written.size()) &&
          (best == nullptr || unit.written.size() > best->written.size())) {
        best = &unit;
      }
    }
    // "the 80s" may be a decade as well as seconds.
    if (best != nullptr && best->written == "s" && at == p && !from->point && from->whole.size() == 2 &&
        from->whole.back() == '0') {
      // Just the attached spelling with a round two-digit number is given up; "80 s" and "85s" are
      // still read as seconds.
      return std::nullopt;
    }
    if (best != nullptr)
      return Match{at + best->written.size(), amount + " " + std::string(singular ? best->singular : best->plural)};
    size_t end = 0;
    if (const Currency* currency = CurrencyAt(at, &end); currency != nullptr && CanEnd(end)) {
      // Passes the sign and the numbers instead of `amount`, because MoneyWords may split them
      // into units: "1.50 €" is "one euro and fifty cents".
      std::optional<std::string> money = MoneyWords(sign, *from, to, "", *currency);
      if (money) return Match{end, std::move(*money)};
    }
  }
  if (!CanEnd(p)) return std::nullopt;
  // Reached when nothing after the number was used. "1990" alone is "nineteen ninety", but "1990
  // km" has already left above as "one thousand nine hundred ninety kilometers".
  if (!to && !is_signed && IsYear(*from)) return Match{p, YearWords(static_cast<unsigned>(ValueOf(from->whole)))};
  return Match{p, std::move(amount)};
}

std::optional<Match> Scanner::IsoDateAt(size_t i) const {
  const std::optional<std::pair<unsigned, size_t>> year = YearAt(i);
  if (!year) return std::nullopt;
  size_t p = year->second;
  // Month and day need two digits each, so "2026-1-5" is not taken. CanEnd refuses when more of a
  // word or number follows the day.
  if (At(p) != '-' || !IsDigit(At(p + 1)) || !IsDigit(At(p + 2)) || At(p + 3) != '-' || !IsDigit(At(p + 4)) ||
      !IsDigit(At(p + 5)) || !CanEnd(p + 6)) {
    return std::nullopt;
  }
  const unsigned month = static_cast<unsigned>(ValueOf(t_.substr(p + 1, 2)));
  const unsigned day = static_cast<unsigned>(ValueOf(t_.substr(p + 4, 2)));
  if (!IsValidDay(month, day, year->first)) return std::nullopt;
  return Match{p + 6, DateWords(month, day, year->first, false)};
}

// Month first unless the first number is above 12; both orders possible:
// left as written.
std::optional<Match> Scanner::SlashDateAt(size_t i) const {
  const size_t first_end = DigitsEnd(i);
  if (first_end - i > 2 || At(first_end) != '/') return std::nullopt;
  const size_t second_end = DigitsEnd(first_end + 1);
  if (second_end == first_end + 1 || second_end - first_end - 1 > 2 || At(second_end) != '/') return std::nullopt;
  const std::optional<std::pair<unsigned, size_t>> year = YearAt(second_end + 1);
  if (!year || !CanEnd(year->second)) return std::nullopt;
  // The first number may be empty when ReadDate gets text that starts with '/'. It then counts as
  // 0, and the checks below refuse that as either month or day.
  const unsigned first = static_cast<unsigned>(ValueOf(t_.substr(i, first_end - i)));
  const unsigned second = static_cast<unsigned>(ValueOf(t_.substr(first_end + 1, second_end - first_end - 1)));
  // "3/4/2026" could be March or April and is refused. "5/5/2026" is the same day in both orders,
  // so it passes. "17/12/2026" can only be day first; two numbers above 12 fail in IsValidDay.
  if (first <= 12 && second <= 12 && first != second) return std::nullopt;
  const bool day_first = first > 12;
  const unsigned month = day_first ? second : first, day = day_first ? first : second;
  if (!IsValidDay(month, day, year->first)) return std::nullopt;
  return Match{year->second, DateWords(month, day, year->first, day_first)};
}

// "17 December 2026", "17th Dec", "5 May".
std::optional<Match> Scanner::DayMonthDateAt(size_t i) const {
  const std::optional<std::pair<unsigned, size_t>> day = DayAt(i);
  if (!day) return std::nullopt;
  const size_t space = InlineSpace(day->second);
  if (space == 0) return std::nullopt;
  const std::optional<std::pair<unsigned, size_t>> month = MonthAt(day->second + space);
  if (!month) return std::nullopt;
  if (const size_t year_space = InlineSpace(month->second)) {
    const std::optional<std::pair<unsigned, size_t>> year = YearAt(month->second + year_space);
    // If no usable year follows, the day and month are still read by themselves, as in "5 May 12
    // people".
    if (year && CanEnd(year->second)) {
      // Refuses the date instead of dropping the year. Otherwise "29 February 2023" would pass
      // below, where 29 February is allowed because the year is unknown.
      if (!IsValidDay(month->first, day->first, year->first)) return std::nullopt;
      return Match{year->second, DateWords(month->first, day->first, year->first, true)};
    }
  }
  if (!CanEnd(month->second) || !IsValidDay(month->first, day->first, 0)) return std::nullopt;
  return Match{month->second, DateWords(month->first, day->first, 0, true)};
}

// "December 17, 2026", "Dec. 17", "December 2026".
std::optional<Match> Scanner::MonthLedDateAt(size_t i) const {
  const std::optional<std::pair<unsigned, size_t>> month = MonthAt(i);
  if (!month) return std::nullopt;
  const size_t space = InlineSpace(month->second);
  if (space == 0) return std::nullopt;
  const size_t p = month->second + space;
  if (const std::optional<std::pair<unsigned, size_t>> day = DayAt(p)) {
    // q runs ahead over a comma to look for a year. If none is there, the match ends at
    // day->second, so the comma in "On May 5, we left" stays in the text.
    size_t q = day->second;
    if (At(q) == ',') ++q;
    if (const size_t year_space = InlineSpace(q)) {
      const std::optional<std::pair<unsigned, size_t>> year = YearAt(q + year_space);
      if (year && CanEnd(year->second)) {
        if (!IsValidDay(month->first, day->first, year->first)) return std::nullopt;
        return Match{year->second, DateWords(month->first, day->first, year->first, false)};
      }
    }
    if (!CanEnd(day->second) || !IsValidDay(month->first, day->first, 0)) return std::nullopt;
    return Match{day->second, DateWords(month->first, day->first, 0, false)};
  }
  // DayAt refuses four digits, so "December 2026" arrives here. A month with neither day nor year
  // is refused and stays as written.
  const std::optional<std::pair<unsigned, size_t>> year = YearAt(p);
  if (!year || !CanEnd(year->second)) return std::nullopt;
  return Match{year->second, std::string(kMonths[month->first - 1]) + " " + YearWords(year->first)};
}

// "3:45 pm", "15:45", "10:30:15", "3pm", "3 p.m.".
std::optional<Match> Scanner::TimeAt(size_t i) const {
  const size_t hour_end = DigitsEnd(i);
  if (hour_end == i || hour_end - i > 2) return std::nullopt;
  const unsigned hour = static_cast<unsigned>(ValueOf(t_.substr(i, hour_end - i)));
  // -1 means not written, which must differ from 0: "3:00" has a minute to speak of, "3 pm" does
  // not.
  int minute = -1, second = -1;
  size_t p = hour_end;
  auto two_digits_after_colon = [&](size_t at) {
    // Exactly two digits must follow, so "3:456" has no minute and is refused later by CanEnd.
    return At(at) == ':' && IsDigit(At(at + 1)) && IsDigit(At(at + 2)) && !IsDigit(At(at + 3));
  };
  if (two_digits_after_colon(p)) {
    minute = static_cast<int>(ValueOf(t_.substr(p + 1, 2)));
    p += 3;
    if (two_digits_after_colon(p)) {
      second = static_cast<int>(ValueOf(t_.substr(p + 1, 2)));
      p += 3;
    }
  }
  // am or pm, attached or after a space; "a.m." keeps its last dot when it
  // also ends the sentence.
  char meridiem = 0;
  for (size_t at : {p, p + InlineSpace(p)}) {
    // Setting bit 0x20 turns an ASCII capital into its small letter.
    const char letter = static_cast<char>(At(at) | 0x20);
    if (letter != 'a' && letter != 'p') continue;
    // CanEnd keeps the start of a longer word out, as in "3 amp".
    if ((At(at + 1) | 0x20) == 'm' && CanEnd(at + 2)) {
      meridiem = letter;
      p = at + 2;
      break;
    }
    if (At(at + 1) == '.' && (At(at + 2) | 0x20) == 'm') {
      size_t end = at + 3;
      if (At(end) == '.') {
        // Skips white space of any kind and length to see what comes next. In "3 p.m. today" the
        // dot is taken into the form; in "3 p.m. Then", or at the end of the text, it stays
        // outside.
        size_t next = end + 1;
        while (next < t_.size() && IsSpaceCode(DecodeAt(t_, next).code)) next += CharSizeAt(next);
        if (next < t_.size() && !NameAt(next)) ++end;
      }
      if (!CanEnd(end)) continue;
      meridiem = letter;
      p = end;
      break;
    }
  }
  // Digits with neither minutes nor am or pm are no time; NumberLed tries its other matchers.
  if (minute < 0 && meridiem == 0) return std::nullopt;
  if (!CanEnd(p) || minute > 59 || second > 59) return std::nullopt;
  // With am or pm the hour is 1 to 12, so "13 pm" is refused; without, it is 0 to 23, so "24:00"
  // is refused.
  if (meridiem != 0 ? (hour < 1 || hour > 12) : hour > 23) return std::nullopt;
  std::string out = CardinalWords(hour);
  // "3:05" is "three oh five", "3:00" is "three o'clock", and "15:00" and "0:00" are "fifteen
  // hundred" and "zero hundred". With am or pm a zero minute is not said: "3:00 pm" is "three P
  // M".
  if (minute > 0) {
    out += minute < 10 ? " oh " : " ";
    out += CardinalWords(static_cast<uint64_t>(minute));
  } else if (minute == 0 && meridiem == 0) {
    out += hour == 0 || hour > 12 ? " hundred" : " o'clock";
  }
  if (second >= 0) {
    out += " and " + CardinalWords(static_cast<uint64_t>(second)) + (second == 1 ? " second" : " seconds");
  }
  if (meridiem != 0) out += meridiem == 'a' ? " A M" : " P M";
  return Match{p, std::move(out)};
}

// A proper fraction with a small denominator: "1/2", "3/4", "5/16".
std::optional<Match> Scanner::FractionAt(size_t i) const {
  const size_t numerator_end = DigitsEnd(i);
  // Limits both numbers to three digits, and the numerator may not begin with 0.
  if (numerator_end == i || numerator_end - i > 3 || At(i) == '0' || At(numerator_end) != '/') return std::nullopt;
  const size_t denominator_end = DigitsEnd(numerator_end + 1);
  if (denominator_end - numerator_end - 1 == 0 || denominator_end - numerator_end - 1 > 3 || !CanEnd(denominator_end)) {
    return std::nullopt;
  }
  const uint64_t numerator = ValueOf(t_.substr(i, numerator_end - i));
  const uint64_t denominator = ValueOf(t_.substr(numerator_end + 1, denominator_end - numerator_end - 1));
  // The numerator must be the smaller one, so "24/7" is not read as a fraction.
  if (!IsFractionDenominator(denominator) || numerator >= denominator) return std::nullopt;
  return Match{denominator_end, FractionWords(numerator, denominator)};
}

// An amount after its currency: "1,234.56", "5-10", "1.5M", "2 billion".
std::optional<Match> Scanner::AmountAfterCurrency(size_t i, string_view sign, const Currency& currency) const {
  const std::optional<Numeral> amount = NumeralAt(i);
  if (!amount) return std::nullopt;
  size_t p = amount->end;
  // Gives the position after a magnitude and sets the word, or returns the same position and
  // leaves the word empty.
  auto magnitude_at = [&](size_t at, string_view* word) {
    if (const std::optional<std::pair<string_view, size_t>> found = MagnitudeAt(at)) {
      *word = found->first;
      return found->second;
    }
    return at;
  };
  string_view magnitude;
  p = magnitude_at(p, &magnitude);
  // "$5-10", "$5-$10", "$1M-$2M": the same currency and magnitude at both ends.
  std::optional<Numeral> to;
  // A negative amount does not start a range.
  if (const size_t dash = DashAt(p); dash > 0 && sign.empty()) {
    size_t at = p + dash, symbol_end = 0;
    // Skips a repeated symbol, as in "$5-$10", when it comes from the same table row as the first.
    // The letter test keeps a repeated code such as "USD" from being skipped.
    if (const Currency* again = CurrencyAt(at, &symbol_end); again == &currency && !IsAsciiLetter(At(at))) {
      at = symbol_end;
    }
    if (IsDigit(At(at))) {
      to = NumeralAt(at);
      if (!to) return std::nullopt;
      string_view to_magnitude;
      p = magnitude_at(to->end, &to_magnitude);
      // Equal magnitudes pass, as in "$1M-$2M". If the first amount has none it takes the
      // second's; if it has one and the second differs or has none, as in "$1M-2", the form is
      // refused.
      if (to_magnitude != magnitude) {
        if (!magnitude.empty()) return std::nullopt;
        magnitude = to_magnitude;  // "$5-10 million"
      }
      // Decimal ends need a magnitude: "$1.5-2.5 million" is read, "$1.50-2.50" is not.
      if (magnitude.empty() && (to->point || amount->point)) return std::nullopt;
    }
  }
  if (!CanEnd(p)) return std::nullopt;
  std::optional<std::string> words = MoneyWords(sign, *amount, to, magnitude, currency);
  if (!words) return std::nullopt;
  return Match{p, std::move(*words)};
}

// "$5", "€1.50", "£3m".
std::optional<Match> Scanner::MoneyAt(size_t i, string_view sign) const {
  for (const auto& symbol : kCurrencySymbols) {
    // The number must follow the symbol directly; "$ 5" is not read.
    if (StartsWithAt(i, symbol.written)) return AmountAfterCurrency(i + symbol.written.size(), sign, symbol.currency);
  }
  return std::nullopt;
}

// "USD 5", "EUR 1.50".
std::optional<Match> Scanner::CodeLedMoneyAt(size_t i) const {
  const size_t letters = LettersEnd(i);
  const Currency* currency = CurrencyCode(t_.substr(i, letters - i));
  if (currency == nullptr) return std::nullopt;
  const size_t space = InlineSpace(letters);
  // The space is required here, so "USD5" is not read.
  if (space == 0) return std::nullopt;
  return AmountAfterCurrency(letters + space, "", *currency);
}

std::string PhoneWords(const std::vector<std::string>& groups, bool plus) {
  std::string out = plus ? "plus " : "";
  for (size_t k = 0; k < groups.size(); ++k) {
    // The comma keeps the groups apart when spoken: 555 and 1234 give "five five five, one two
    // three four".
    if (k > 0) out += ", ";
    out += DigitWords(groups[k]);
  }
  return out;
}

// "555-123-4567", "1-800-555-1234", "555.123.4567".
std::optional<Match> Scanner::DashedPhoneAt(size_t i) const {
  std::vector<std::string> groups;
  size_t p = i, digits = 0;
  char separator = 0;
  while (true) {
    const size_t end = DigitsEnd(p);
    // Groups of more than four digits refuse the whole form.
    if (end == p || end - p > 4) return std::nullopt;
    groups.emplace_back(t_.substr(p, end - p));
    digits += end - p;
    p = end;
    // The separator must be the same throughout. At another one the loop stops, and "555-123.4567"
    // is left with two groups, too few to pass below.
    if ((At(p) != '-' && At(p) != '.') || !IsDigit(At(p + 1)) || (separator != 0 && At(p) != separator)) break;
    separator = At(p);
    ++p;
  }
  // These limits keep other dashed numbers out: "2026-12-17" has eight digits and ends in two. The
  // end check makes sure the number is not cut short.
  if (groups.size() < 3 || digits < 10 || digits > 15 || groups.back().size() != 4 || !CanEnd(p)) return std::nullopt;
  // Middle groups need three digits or more, while the first may be shorter, as the 1 in
  // "1-800-555-1234".
  for (size_t k = 1; k + 1 < groups.size(); ++k)
    if (groups[k].size() < 3) return std::nullopt;
  return Match{p, PhoneWords(groups, false)};
}

// "(555) 123-4567".
std::optional<Match> Scanner::ParenthesisedPhoneAt(size_t i) const {
  // The position test demands exactly three digits between the brackets.
  if (At(i) != '(' || DigitsEnd(i + 1) != i + 4 || At(i + 4) != ')') return std::nullopt;
  size_t p = i + 5;
  p += InlineSpace(p);
  // Three digits, one separator and four digits. DigitsEnd returns its own argument when no digit
  // is there, so a text that ends early fails the comparisons.
  if (DigitsEnd(p) != p + 3 || !IsOneOf(At(p + 3), "-. ") || DigitsEnd(p + 4) != p + 8 || !CanEnd(p + 8))
    return std::nullopt;
  return Match{p + 8, PhoneWords({std::string(t_.substr(i + 1, 3)), std::string(t_.substr(p, 3)),
                                  std::string(t_.substr(p + 4, 4))},
                                 false)};
}

// "+1 555-123-4567", "+44 20 7946 0958", "+14155552671": 8 to 15 digits.
std::optional<Match> Scanner::PlusPhoneAt(size_t i) const {
  std::vector<std::string> groups;
  // end marks the last accepted group, while p may already stand behind a separator. A trailing
  // space or hyphen therefore stays outside the form.
  size_t digits = 0, end = i + 1, p = i + 1;
  while (true) {
    size_t group_begin = p, after;
    // Brackets are allowed from the second group on, as in "+1 (415) 555-2671".
    if (At(p) == '(' && !groups.empty()) group_begin = p + 1;
    const size_t group_end = DigitsEnd(group_begin);
    if (group_end == group_begin) break;
    after = group_end;
    if (group_begin != p) {
      if (At(group_end) != ')') break;
      after = group_end + 1;
    }
    // Stops before the group that would go past 15 digits and keeps what was read so far. If that
    // is the first group, groups is empty and the form is refused.
    if (digits + (group_end - group_begin) > 15) break;
    groups.emplace_back(t_.substr(group_begin, group_end - group_begin));
    digits += group_end - group_begin;
    end = after;
    // The next group comes after one separator (or right after a ')').
    size_t next = after;
    if (IsOneOf(At(after), "-.")) {
      next = after + 1;
    } else if (const size_t space = InlineSpace(after)) {
      next = after + space;
    } else if (At(after - 1) != ')') {
      break;
    }
    // What follows the separator must start another group, or the number ends at the last one.
    if (!IsDigit(At(next)) && At(next) != '(') break;
    p = next;
  }
  // Below eight digits this is no phone number, and FormAt goes on to read "+5" as "plus five".
  if (groups.empty() || digits < 8 || !CanEnd(end)) return std::nullopt;
  return Match{end, PhoneWords(groups, true)};
}

// "e.g.", "etc.", "Dr. Smith".
std::optional<Match> Scanner::AbbreviationAt(size_t i) const {
  size_t p = LettersEnd(i);
  while (At(p) == '.' && IsAsciiLetter(At(p + 1)) && LettersEnd(p + 1) == p + 2) p += 2;  // "e.g", "i.e"
  bool capitalised = false;
  // p now stands before the final dot, if there is one, since the table holds the words without
  // it.
  const Abbreviation* entry = AbbreviationFor(t_.substr(i, p - i), &capitalised);
  if (entry == nullptr) return std::nullopt;
  const bool dot = At(p) == '.';
  size_t end = dot ? p + 1 : p;
  if (!CanEnd(end)) return std::nullopt;
  const size_t space = InlineSpace(end);
  const bool name_follows = space > 0 && NameAt(end + space);
  if (entry->needs_name && !name_follows) return std::nullopt;
  // Without a dot, "vs" is accepted, and so is a title before a name, as in "Mr Smith". A bare
  // "etc" stays as written.
  if (!dot && entry->written != "vs" && !(entry->title && name_follows)) return std::nullopt;
  if (entry->may_end_sentence && dot) {
    // Looks past white space of any kind, line breaks included. "etc. and" loses its dot, "etc.
    // Then" keeps it.
    size_t next = end;
    while (next < t_.size() && IsSpaceCode(DecodeAt(t_, next).code)) next += CharSizeAt(next);
    if (next == t_.size() || NameAt(next)) end = p;  // the dot ends the sentence too: it stays
  }
  std::string spoken(entry->spoken);
  // The flag is set only for entries whose spoken form starts with a small ASCII letter, so 32
  // less is its capital: "E.g." gives "For example".
  if (capitalised) spoken[0] = static_cast<char>(spoken[0] - 32);
  return Match{end, std::move(spoken)};
}

std::optional<Match> Scanner::LetterLed(size_t i) const {
  // The tables behind these matchers have no word in common, so their order does not change the
  // result.
  for (auto matcher : {&Scanner::AbbreviationAt, &Scanner::MonthLedDateAt, &Scanner::CodeLedMoneyAt}) {
    if (std::optional<Match> match = (this->*matcher)(i)) return match;
  }
  return std::nullopt;
}

std::optional<Match> Scanner::FormAt(size_t i) const {
  const char c = At(i);
  // Must come before CanBegin, which refuses a form right after a digit. The spaces are part of
  // the reading because "2+3" has none of its own.
  if (c == '+' && i > 0 && IsDigit(t_[i - 1]) && IsDigit(At(i + 1))) return Match{i + 1, " plus "};  // "2+3"
  if (!CanBegin(i)) return std::nullopt;
  if (IsDigit(c)) return NumberLed(i);
  if (IsAsciiLetter(c)) return LetterLed(i);
  switch (c) {
    case '-':
      // A '-' before a digit leads to a number, before a symbol to an amount: "-$5" is "minus five
      // dollars".
      return IsDigit(At(i + 1)) ? Quantity(i + 1, "minus ") : MoneyAt(i + 1, "minus ");
    case '+':
      if (IsDigit(At(i + 1))) {
        // The phone number is tried first, or "+44 20 7946 0958" would be cut down to "plus
        // forty-four".
        if (std::optional<Match> phone = PlusPhoneAt(i)) return phone;
        return Quantity(i + 1, "plus ");
      }
      // "2 + 3"
      if (i >= 2 && t_[i - 1] == ' ' && (IsDigit(t_[i - 2]) || t_[i - 2] == '%') && At(i + 1) == ' ' &&
          (IsDigit(At(i + 2)) || At(i + 2) == '$')) {
        // No spaces here, unlike the joined case: those around the sign remain in the text.
        return Match{i + 1, "plus"};
      }
      return std::nullopt;
    case '#': {
      const std::optional<Numeral> number = NumeralAt(i + 1);
      // "#1990" is read as a plain number, not as a year. A decimal part refuses.
      if (!number || number->point || !CanEnd(number->end)) return std::nullopt;
      return Match{number->end, "number " + NumeralWords(*number)};
    }
    case '&':
      // White space or the end must follow, so an '&' at the front of a word stays. The size test
      // comes first because DecodeAt may not be called at the end.
      if (i + 1 == t_.size() || IsSpaceCode(DecodeAt(t_, i + 1).code)) return Match{i + 1, "and"};
      return std::nullopt;
    case '(':
      return ParenthesisedPhoneAt(i);
    default:
      break;
  }
  // The minus sign U+2212 is three bytes long in UTF-8.
  if (StartsWithAt(i, "\u2212") && IsDigit(At(i + 3))) return Quantity(i + 3, "minus ");
  // Currency symbols arrive here, '$' by way of the default case. Characters that are not one get
  // nullopt.
  return MoneyAt(i, "");
}

std::optional<Match> Scanner::Cardinal() const {
  size_t begin = 0;
  string_view sign;
  if (At(0) == '-' || At(0) == '+') {
    sign = At(0) == '-' ? "minus " : "plus ";
    begin = 1;
  } else if (StartsWithAt(0, "\u2212")) {
    sign = "minus ";
    begin = 3;
  }
  const std::optional<Numeral> number = NumeralAt(begin);
  if (!number) return std::nullopt;
  // The end of the number is not checked here, since Whole demands the end of the text. Years get
  // no special reading: "1990" is "one thousand nine hundred ninety".
  return Match{number->end, std::string(sign) + NumeralWords(*number)};
}

std::optional<Match> Scanner::Ordinal() const {
  const std::optional<Numeral> number = NumeralAt(0);
  if (!number || number->point) return std::nullopt;
  const size_t suffix_end = OrdinalSuffixEnd(number->whole, number->end);
  // The suffix may be missing: "3" and "3rd" both give "third". A wrong one is left over, and
  // Whole then refuses the text.
  return Match{suffix_end > 0 ? suffix_end : number->end, OrdinalOf(NumeralWords(*number))};
}

std::optional<Match> Scanner::Date() const {
  for (auto matcher :
       {&Scanner::IsoDateAt, &Scanner::SlashDateAt, &Scanner::DayMonthDateAt, &Scanner::MonthLedDateAt}) {
    std::optional<Match> match = (this->*matcher)(0);
    // A match that stops early does not count, and the next matcher still gets its turn.
    if (match && match->end == t_.size()) return match;
  }
  return std::nullopt;
}

// Whether reading a text's next token could depend on this one, or join
// it into a form: then no cut may follow it. Errs towards true.
bool MayJoinNext(string_view token) {
  // Any digit is enough, since a unit, a month, a magnitude or another group of a phone number may
  // follow.
  for (char c : token)
    if (IsDigit(c) || IsOneOf(c, "$#+&%")) return true;
  for (string_view symbol : {"\u20AC", "\u00A3", "\u00A5", "\u00B0", "\u2212"})
    if (token.find(symbol) != string_view::npos) return true;
  // Each run of ASCII letters and dots in it, without the dots at its ends.
  size_t i = 0;
  while (i < token.size()) {
    if (!IsAsciiLetter(token[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < token.size() && (IsAsciiLetter(token[end]) || token[end] == '.')) ++end;
    // Dropping the dots at the end turns "e.g." into "e.g" and "Dec." into "Dec", the way the
    // tables hold them.
    size_t last = end;
    while (last > i && token[last - 1] == '.') --last;
    const string_view word = token.substr(i, last - i);
    bool capitalised = false;
    // These words wait for the next token: "Dec" for a day, "USD" for an amount, "Dr." for a name,
    // and "p.m." to learn whether its dot ends a sentence.
    if (MonthOf(word) != 0 || AbbreviationFor(word, &capitalised) != nullptr || CurrencyCode(word) != nullptr ||
        IsDottedMeridiem(word)) {
      return true;
    }
    i = end;
  }
  return false;
}

}  // namespace

void ReadWrittenForms(string_view plain, size_t source_begin, SpokenText& out) {
  const Scanner scanner(plain);
  // verbatim_from is where the text not yet handed over begins. The stretch before i is appended
  // ahead of each reading, so the output keeps the order of the text without gaps or overlaps.
  size_t i = 0, verbatim_from = 0;
  while (i < plain.size()) {
    if (std::optional<Match> match = scanner.FormAt(i)) {
      out.AppendVerbatim(plain.substr(verbatim_from, i - verbatim_from), source_begin + verbatim_from);
      // source_begin moves positions in plain to positions in the source, so the reading is tied
      // to the span it was written in.
      out.AppendReading(match->spoken, source_begin + i, source_begin + match->end);
      i = verbatim_from = match->end;
    } else if (scanner.IsWordAt(i)) {
      // Skips the whole word, so the scan does not look for a form in its middle.
      i = scanner.WordEnd(i);
    } else {
      i += scanner.CharSizeAt(i);
    }
  }
  // Hands over what follows the last form, or the whole text if there was none.
  out.AppendVerbatim(plain.substr(verbatim_from), source_begin + verbatim_from);
}

size_t SettledEnd(string_view plain) {
  size_t settled = 0, i = 0;
  bool may_join = false;  // the last token before i
  while (i < plain.size()) {
    const Char c = DecodeAt(plain, i);
    if (IsSpaceCode(c.code)) {
      i += c.size;
      // Moves forward just after white space, and only if the token before it cannot join the next
      // one.
      if (!may_join) settled = i;
      continue;
    }
    size_t end = i;
    while (end < plain.size()) {
      const Char next = DecodeAt(plain, end);
      if (IsSpaceCode(next.code)) break;
      end += next.size;
    }
    if (end == plain.size()) break;  // may not be whole yet
    may_join = MayJoinNext(plain.substr(i, end - i));
    i = end;
  }
  return settled;
}

// Accepts a sign, thousands separators and a decimal part; anything left over gives nullopt.
std::optional<std::string> ReadCardinal(string_view text) {
  const Scanner scanner(text);
  return scanner.Whole(scanner.Cardinal());
}

std::optional<std::string> ReadOrdinal(string_view text) {
  const Scanner scanner(text);
  return scanner.Whole(scanner.Ordinal());
}

std::optional<std::string> ReadDigits(string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!IsDigit(c)) return std::nullopt;
  // There is no limit on length, and no value is formed: "2026" is "two zero two six".
  return DigitWords(text);
}

std::optional<std::string> ReadDate(string_view text) {
  const Scanner scanner(text);
  // Gives nullopt for impossible dates and for slash dates that fit both orders, just as in
  // running text.
  return scanner.Whole(scanner.Date());
}

std::optional<std::string> ReadTime(string_view text) {
  const Scanner scanner(text);
  // The dot is accepted after any time that fills the rest of the text, so "15:45." passes as
  // well.
  std::optional<Match> time = scanner.Time();
  // "3 p.m." keeps its last dot in prose, where it may end a sentence.
  if (time && time->end + 1 == text.size() && text.back() == '.') time->end = text.size();
  return scanner.Whole(std::move(time));
}

std::optional<std::string> ReadTelephone(string_view text) {
  std::vector<std::string> groups;
  // A plus counts only as the very first character; one further on is refused below like any other
  // sign.
  const bool plus = !text.empty() && text[0] == '+';
  size_t i = plus ? 1 : 0;
  while (i < text.size()) {
    if (IsDigit(text[i])) {
      size_t end = i;
      while (end < text.size() && IsDigit(text[end])) ++end;
      // Each run of digits becomes a group, whatever its length: unlike the matchers for running
      // text, this sets no limits on group sizes or on the total.
      groups.emplace_back(text.substr(i, end - i));
      i = end;
    } else if (IsOneOf(text[i], " -.()")) {
      ++i;
    } else {
      return std::nullopt;
    }
  }
  // Separators alone, or a lone '+', hold nothing to say.
  if (groups.empty()) return std::nullopt;
  return PhoneWords(groups, plus);
}

}  // namespace tts_server
