/*
 * Feeds literal strings to the written-form readers and compares the words that come back. Tables
 * of written and spoken pairs go through Spoken and ExpectReadings, grouped by kind of form, and
 * hold rows that must come back unchanged beside those that are read. Further tests build their
 * own SpokenText to check which source bytes a reading covers, and cut texts at SettledEnd to
 * prove that reading in pieces gives the same words as reading at once. The last ones call the
 * single-form readers directly and put a time limit on a paragraph. No state is shared between
 * tests beyond constant input text.
 */
#include "llm/tts_server/text/written_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace tts_server {
namespace {

// Reads from source byte 0 and keeps just the words; the byte mapping goes with the local
// SpokenText, so tests of source ranges build their own.
std::string Spoken(std::string_view text) {
  SpokenText out;
  ReadWrittenForms(text, 0, out);
  return out.text();
}

// Both views point at string literals, which outlive every test, so a row owns nothing.
struct Case {
  std::string_view written, spoken;
};

// A mismatch does not stop the loop, so one run reports all the bad rows of a table, each with its
// input.
void ExpectReadings(const std::vector<Case>& cases) {
  for (const Case& test : cases) EXPECT_EQ(Spoken(test.written), test.spoken) << "written: " << test.written;
}

// Large values are written with commas or more than four digits, because a bare "2026" would be
// read as a year. "007" and the sixteen-digit number go digit by digit: the first has leading
// zeros, the second is past the longest spelled integer. "10-20" is a range, while "3-2", whose
// second number is smaller, stays as written; "5/16" is a fraction but "24/7" is not. Digits
// joined to letters, as in "A4" or "0x1F", are left alone, though "2x" counts as a form.
TEST(WrittenForms, ReadsNumbers) {
  ExpectReadings({
      {"0", "zero"},
      {"7 days", "seven days"},
      {"1,234", "one thousand two hundred thirty-four"},
      {"1234567", "one million two hundred thirty-four thousand five hundred sixty-seven"},
      {"999,999,999,999",
       "nine hundred ninety-nine billion nine hundred ninety-nine million nine hundred ninety-nine "
       "thousand nine hundred ninety-nine"},
      {"1000000000000", "one trillion"},
      {"1234567890123456", "one two three four five six seven eight nine zero one two three four five six"},
      {"It is -12 now", "It is minus twelve now"},
      {"\u221212", "minus twelve"},
      {"3.14", "three point one four"},
      {"0.05", "zero point zero five"},
      {"007", "zero zero seven"},
      {"1st, 22nd, 3rd, 11th, 101st", "first, twenty-second, third, eleventh, one hundred first"},
      {"21th", "21th"},
      {"12.5%", "twelve point five percent"},
      {"-3%", "minus three percent"},
      {"(5)", "(five)"},
      {"pages 10-20", "pages ten to twenty"},
      {"10\u201320%", "ten to twenty percent"},
      {"a 3-2 win", "a 3-2 win"},
      {"1/2 cup, 3/4 mile, 2/3, 5/16", "one half cup, three quarters mile, two thirds, five sixteenths"},
      {"2 1/2 hours", "two and one half hours"},
      {"24/7", "24/7"},
      {"#1", "number one"},
      {"2x faster, 1.5x", "two times faster, one point five times"},
      {"0x1F", "0x1F"},
      {"2 + 3", "two plus three"},
      {"2+3", "two plus three"},
      {"+5%", "plus five percent"},
      {"Q & A", "Q and A"},
      {"AT&T", "AT&T"},
      {"1,2,3", "1,2,3"},
      {"1, 2, 3", "one, two, three"},
      {"3.5.1", "3.5.1"},
      {"v2", "v2"},
      {"A4 paper", "A4 paper"},
      {"COVID-19", "COVID-19"},
      {"5-year-old", "five-year-old"},
      {"The end is 42.", "The end is forty-two."},
  });
}

// The rows fix where year reading starts and stops: 1099 is a plain number and 1100 is "eleven
// hundred", while 2100 is again "two thousand one hundred". A separator also rules a year out, so
// "2,026" is read as a quantity. In "2020-21" the short second half is read as "twenty-one",
// without its century.
TEST(WrittenForms, ReadsYears) {
  ExpectReadings({
      {"in 1999", "in nineteen ninety-nine"},
      {"2026", "twenty twenty-six"},
      {"2000 and 2005", "two thousand and two thousand five"},
      {"1905", "nineteen oh five"},
      {"1900", "nineteen hundred"},
      {"1100", "eleven hundred"},
      {"1099", "one thousand ninety-nine"},
      {"2100", "two thousand one hundred"},
      {"2,026", "two thousand twenty-six"},
      {"the 1990s", "the nineteen nineties"},
      {"the 1990's", "the nineteen nineties"},
      {"1990-2000", "nineteen ninety to two thousand"},
      {"2020-21", "twenty twenty to twenty-one"},
      {"in the 80s", "in the 80s"},
  });
}

// Two decimals are cents but one is not: "$1.50" would name fifty cents, whereas "$1.5" is "one
// point five dollars". A scale such as "M" or "billion" is spoken before the currency, and a range
// names the currency once, at its end. In "$ 5" the space parts the sign from the number, so the
// sign stays and the number alone is read; "$5x" and "US$5" stay whole.
TEST(WrittenForms, ReadsMoney) {
  ExpectReadings({
      {"$1,234.56", "one thousand two hundred thirty-four dollars and fifty-six cents"},
      {"$5", "five dollars"},
      {"$1", "one dollar"},
      {"$1.00", "one dollar"},
      {"$0.50", "fifty cents"},
      {"$0.01", "one cent"},
      {"\u20AC1.50", "one euro and fifty cents"},
      {"\u00A33.20", "three pounds and twenty pence"},
      {"\u00A5500", "five hundred yen"},
      {"$1.5M", "one point five million dollars"},
      {"$2 billion", "two billion dollars"},
      {"$10k", "ten thousand dollars"},
      {"$3bn", "three billion dollars"},
      {"$5-10", "five to ten dollars"},
      {"$5-$10", "five to ten dollars"},
      {"-$5", "minus five dollars"},
      {"$1.5", "one point five dollars"},
      {"USD 5", "five dollars"},
      {"EUR 1.50", "one euro and fifty cents"},
      {"5 USD", "five dollars"},
      {"20 CHF", "twenty Swiss francs"},
      {"5\u20AC", "five euros"},
      {"$", "$"},
      {"$ 5", "$ five"},
      {"$5x", "$5x"},
      {"US$5", "US$5"},
  });
}

// "12/17/2026" and "17/12/2026" each have one possible order, and the words follow the order
// written; "03/04/2026" has two and is left alone. 2025 is no leap year, so its February 29 is
// refused where that of 2024 is read. Lower-case "may" is not taken for a month. The last stop of
// "p.m." is kept before "Then", where it also ends the sentence, and dropped before "today".
TEST(WrittenForms, ReadsDatesAndTimes) {
  ExpectReadings({
      {"2026-12-17", "December seventeenth, twenty twenty-six"},
      {"2024-02-29", "February twenty-ninth, twenty twenty-four"},
      {"2026-13-45", "2026-13-45"},
      {"2025-02-29", "2025-02-29"},
      {"12/17/2026", "December seventeenth, twenty twenty-six"},
      {"17/12/2026", "the seventeenth of December twenty twenty-six"},
      {"03/04/2026", "03/04/2026"},
      {"17 December 2026", "the seventeenth of December twenty twenty-six"},
      {"17th Dec", "the seventeenth of December"},
      {"Dec 17, 2026", "December seventeenth, twenty twenty-six"},
      {"Dec. 17", "December seventeenth"},
      {"December 17th, 2026.", "December seventeenth, twenty twenty-six."},
      {"on May 5, at noon", "on May fifth, at noon"},
      {"December 2026", "December twenty twenty-six"},
      {"February 30", "February thirty"},  // not a date: the number alone
      {"you may 5", "you may five"},
      {"3:45 pm", "three forty-five P M"},
      {"3:45pm", "three forty-five P M"},
      {"15:45", "fifteen forty-five"},
      {"10:30", "ten thirty"},
      {"10:05", "ten oh five"},
      {"3:00", "three o'clock"},
      {"15:00", "fifteen hundred"},
      {"3pm", "three P M"},
      {"12:00 am", "twelve A M"},
      {"10:30:15", "ten thirty and fifteen seconds"},
      {"at 3 p.m. today", "at three P M today"},
      {"at 3 p.m. Then", "at three P M. Then"},
      {"3 amps", "three amps"},
      {"25:00", "25:00"},
      {"13 pm", "thirteen pm"},
      {"3:4", "3:4"},
  });
}

// An amount of one takes the singular unit. A title is expanded before a capitalised name, so "Dr.
// Smith" changes and "the Dr. said" does not. "etc." keeps its stop before "Then", as "p.m." does.
// Each separated group of telephone digits becomes a phrase between commas, so "+14155552671" is a
// single phrase.
TEST(WrittenForms, ReadsTelephonesUnitsAndAbbreviations) {
  ExpectReadings({
      {"+1 555-123-4567", "plus one, five five five, one two three, four five six seven"},
      {"(555) 123-4567", "five five five, one two three, four five six seven"},
      {"555-123-4567", "five five five, one two three, four five six seven"},
      {"+44 20 7946 0958", "plus four four, two zero, seven nine four six, zero nine five eight"},
      {"+14155552671", "plus one four one five five five five two six seven one"},
      {"5 km", "five kilometers"},
      {"1 km", "one kilometer"},
      {"2.5kg", "two point five kilograms"},
      {"100 km/h", "one hundred kilometers per hour"},
      {"60 mph", "sixty miles per hour"},
      {"-5\u00B0C", "minus five degrees Celsius"},
      {"1 \u00B0F", "one degree Fahrenheit"},
      {"200 ms", "two hundred milliseconds"},
      {"1 s", "one second"},
      {"5 min", "five minutes"},
      {"5 mins", "five mins"},
      {"16 GB", "sixteen gigabytes"},
      {"44.1 kHz", "forty-four point one kilohertz"},
      {"5\u00A0km", "five kilometers"},
      {"e.g. this", "for example this"},
      {"E.g., this", "For example, this"},
      {"i.e. that", "that is that"},
      {"apples, etc. and pears", "apples, et cetera and pears"},
      {"apples, etc. Then", "apples, et cetera. Then"},
      {"cats vs. dogs", "cats versus dogs"},
      {"Dr. Smith", "Doctor Smith"},
      {"the Dr. said", "the Dr. said"},
      {"St. Louis", "Saint Louis"},
      {"Mr. and Mrs. Jones, Ms. Lee", "Mister and Missus Jones, Miz Lee"},
      {"approx. 5", "approximately five"},
  });
}

// Stray bytes set apart by spaces do not keep the 5 beside them from being read, but a 5 touching
// a non-ASCII letter or an invalid byte is left as it is. The row with a NUL gives explicit
// lengths, 4 and 7, because a view made from the bare literal would end at the NUL.
TEST(WrittenForms, PassesOtherTextThrough) {
  ExpectReadings({
      {"", ""},
      {"plain words only.", "plain words only."},
      {"caf\u00E9 5", "caf\u00E9 five"},
      {"5\u00E9", "5\u00E9"},
      {"\u201C2026\u201D", "\u201Ctwenty twenty-six\u201D"},
      {"\xff 5 \xfe", "\xff five \xfe"},
      {"5\xff", "5\xff"},
      {"\xe2\x82", "\xe2\x82"},
      {std::string_view("a\0 5", 4), std::string_view("a\0 five", 7)},
  });
}

TEST(WrittenForms, MapsEachReadingToExactlyItsForm) {
  SpokenText out;
  // Starting at 100 rather than 0 shows that the offset is added: "Pay " takes 4 bytes, so the
  // amount begins at 104, and its 9 bytes end at 113.
  ReadWrittenForms("Pay $1,234.56 now", 100, out);
  const std::string& text = out.text();
  ASSERT_EQ(text, "Pay one thousand two hundred thirty-four dollars and fifty-six cents now");
  // These are the first and last words of the same reading; both must map to the whole amount,
  // since a reading has no finer mapping inside it.
  const size_t one = text.find("one"), cents = text.find("cents");
  EXPECT_EQ(out.SourceOf(one, one + 3), (std::pair<size_t, size_t>{104, 113}));
  EXPECT_EQ(out.SourceOf(cents, cents + 5), (std::pair<size_t, size_t>{104, 113}));
  // Verbatim text maps byte for byte, so three letters give a range of three.
  EXPECT_EQ(out.SourceOf(0, 3), (std::pair<size_t, size_t>{100, 103}));                          // "Pay"
  EXPECT_EQ(out.SourceOf(text.size() - 3, text.size()), (std::pair<size_t, size_t>{114, 117}));  // "now"

  // One reading per form, each over its own bytes.
  SpokenText two;
  ReadWrittenForms("Dr. Lee at 3:45 pm on 2026-12-17", 0, two);
  std::vector<std::pair<size_t, size_t>> readings;
  for (const SpokenText::Part& part : two.parts())
    if (!part.verbatim) readings.emplace_back(part.source_begin, part.source_end);
  // "Dr." is bytes 0 to 3, "3:45 pm" 11 to 18 and the date 22 to 32; ends are exclusive. The words
  // between them, "on" included, must stay out of the readings.
  EXPECT_EQ(readings, (std::vector<std::pair<size_t, size_t>>{{0, 3}, {11, 18}, {22, 32}}));
}

// Texts that a stream may cut anywhere.
const std::vector<std::string_view> kStreamed = {
    "Pay $1,234.56 now, or $2 billion later; e.g. 12.5% of 1,000,000 (approx. 3.14).",
    "On December 17, 2026 at 3:45 pm, Dr. Smith met Mr. Jones at 17 Dec 2026 10:30.",
    "Call +1 555-123-4567 or (555) 123-4567, etc. Then run 5 km at 20 km/h in -5\u00B0C.",
    "In 1999 the 1990s ended; 2 + 3 = 5, 2x faster, #1, 1/2 cup, 2 1/2 hours, 10-20 items.",
    "USD 5 vs. 5 EUR at 3 p.m. Then 21st & 22nd \u2212 3.5.1 and 1,2,3 \xff\xfe caf\u00E9 Sept. 9",
    "May 5, 2026\n\nDec.  17 at 12:00 am  i.e. St. Louis 2026-13-45 $ 5 $5-$10 \u20AC1.50 +44 20 7946 0958",
};

// Reads `text` as it arrives in pieces: each growing prefix's settled part
// is read at once, the rest when the stream ends.
std::string ReadAsStream(std::string_view text, size_t piece) {
  SpokenText out;
  // Bytes of `text` already read. `arrived` counts from the start of the text too, so the unread
  // part that has come in is the stretch between them.
  size_t read = 0;
  for (size_t arrived = piece; read < text.size(); arrived += piece) {
    // Nothing can follow the last piece, so all that is left is read without asking SettledEnd,
    // which might hold back a final form for ever.
    if (arrived >= text.size()) {
      ReadWrittenForms(text.substr(read), read, out);
      break;
    }
    // SettledEnd counts from the start of the view it is given, hence the added `read`. With "Pay
    // $1,2" arrived it gives 4, so "$1,2" is held and offered again with the next piece. When it
    // gives 0, the next line reads an empty view and `read` stays put.
    const size_t settled = read + SettledEnd(text.substr(read, arrived - read));
    ReadWrittenForms(text.substr(read, settled - read), read, out);
    read = settled;
  }
  return out.text();
}

TEST(WrittenForms, ReadsAStreamAsTheWholeText) {
  for (std::string_view text : kStreamed) {
    const std::string whole = Spoken(text);
    // Cut once at every settled end of every prefix.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      // Cuts fall at every byte, inside multi-byte characters and forms as well, and include the
      // empty and the full text.
      const size_t settled = SettledEnd(text.substr(0, cut));
      // An end beyond the cut would settle text that has not arrived; stopping here also keeps the
      // later substr calls within the text.
      ASSERT_LE(settled, cut);
      SpokenText out;
      ReadWrittenForms(text.substr(0, settled), 0, out);
      // Appends to the same `out`, so the joined result can be compared with the whole reading.
      ReadWrittenForms(text.substr(settled), settled, out);
      ASSERT_EQ(out.text(), whole) << "cut at " << settled << " of: " << text;
    }
    // Or pieces arriving one after another.
    for (size_t piece : {1, 2, 3, 7}) EXPECT_EQ(ReadAsStream(text, piece), whole) << piece << ": " << text;
  }
}

// Each end shows what still might change. "it was 5 " settles at 7 because a unit may follow, and
// "it was 5 km " settles fully. "see Dr. " and "apples, etc. " wait since the next word decides
// how they are read, and "at 3:45 " waits for a possible "pm".
TEST(WrittenForms, SettlesAfterTokensThatCannotJoinWhatFollows) {
  struct Settled {
    std::string_view text;
    size_t end;
  };
  for (const Settled& test : {
           Settled{"Hello world", 6},
           Settled{"Hello world. ", 13},
           Settled{"Pay $1,2", 4},
           Settled{"at 3:4", 3},
           Settled{"at 3:45 ", 3},
           Settled{"December 17 ", 0},
           Settled{"on December 17, ", 3},
           Settled{"see Dr. ", 4},
           Settled{"apples, etc. ", 8},
           Settled{"it was 5 ", 7},
           Settled{"it was 5 km ", 12},
           Settled{"price \xe2\x82", 6},
           Settled{"no\u00A0break ", 10},
           Settled{"", 0},
       }) {
    EXPECT_EQ(SettledEnd(test.text), test.end) << test.text;
  }
}

// Called directly, a reader takes the caller's word for the kind of form: ReadCardinal gives "two
// thousand twenty-six" for "2026", which running text reads as a year. Anything left over, even
// the space in "12 ", makes it refuse.
TEST(WrittenForms, ReadersTakeOneWholeForm) {
  struct Reader {
    // The readers share one signature, so a plain function pointer lets one table cover them all.
    std::optional<std::string> (*read)(std::string_view);
    std::string_view text;
    std::optional<std::string> spoken;
  };
  const std::optional<std::string> none;
  for (const Reader& test : {
           Reader{ReadCardinal, "1,234", "one thousand two hundred thirty-four"},
           Reader{ReadCardinal, "-12", "minus twelve"},
           Reader{ReadCardinal, "2026", "two thousand twenty-six"},
           Reader{ReadCardinal, "3.14", "three point one four"},
           Reader{ReadCardinal, "1,2", none},
           Reader{ReadCardinal, "12 ", none},
           Reader{ReadCardinal, "twelve", none},
           Reader{ReadOrdinal, "21st", "twenty-first"},
           Reader{ReadOrdinal, "3rd", "third"},
           Reader{ReadOrdinal, "21", "twenty-first"},
           Reader{ReadOrdinal, "12", "twelfth"},
           Reader{ReadOrdinal, "21th", none},
           Reader{ReadOrdinal, "2.5", none},
           Reader{ReadDigits, "0042", "zero zero four two"},
           Reader{ReadDigits, "42a", none},
           Reader{ReadDigits, "", none},
           Reader{ReadDate, "2026-12-17", "December seventeenth, twenty twenty-six"},
           Reader{ReadDate, "12/17/2026", "December seventeenth, twenty twenty-six"},
           Reader{ReadDate, "17 December 2026", "the seventeenth of December twenty twenty-six"},
           Reader{ReadDate, "Dec 17, 2026", "December seventeenth, twenty twenty-six"},
           Reader{ReadDate, "03/04/2026", none},
           Reader{ReadDate, "2026-02-30", none},
           Reader{ReadDate, "2026", none},
           Reader{ReadTime, "3:45 pm", "three forty-five P M"},
           Reader{ReadTime, "15:45", "fifteen forty-five"},
           Reader{ReadTime, "3pm", "three P M"},
           Reader{ReadTime, "12:00 am", "twelve A M"},
           Reader{ReadTime, "3 p.m.", "three P M"},
           Reader{ReadTime, "24:00", none},
           Reader{ReadTime, "3", none},
           Reader{ReadTelephone, "+1 555-123-4567", "plus one, five five five, one two three, four five six seven"},
           Reader{ReadTelephone, "(555) 123-4567", "five five five, one two three, four five six seven"},
           Reader{ReadTelephone, "555-CALL", none},
           Reader{ReadTelephone, "()", none},
       }) {
    // Compares optionals, so a refusal matches `none` alone; an empty string in its place would
    // fail.
    EXPECT_EQ(test.read(test.text), test.spoken) << test.text;
  }
}

// About 500 characters of model output, read well within a millisecond.
TEST(WrittenForms, ReadsAParagraphQuickly) {
  const std::string paragraph =
      "The report, published on December 17, 2026, says revenue rose 12.5% to $1,234.56 million, i.e. about "
      "$1.2 billion, vs. $980 million in 2025. Dr. Smith expects 3 to 5 new sites by 3:45 pm on 2027-01-05; "
      "call +1 555-123-4567 for details. Shipping takes 2-3 days at 60 mph over 1,200 km, e.g. from St. Louis. "
      "About 1/2 of the 10,000 users (approx. 42%) rated it #1, etc. Version 3.5.1 runs 2x faster at 16 GB "
      "and -5\u00B0C; the 1990s were slower.";
  // One time per run, so that the check can look at the spread instead of a single, easily
  // disturbed measurement.
  std::vector<double> micros;
  for (int run = 0; run < 200; ++run) {
    // A monotonic clock, so that a change of the system time cannot distort a run. Building the
    // SpokenText and its growth are inside the measured span.
    const auto start = std::chrono::steady_clock::now();
    SpokenText out;
    ReadWrittenForms(paragraph, 0, out);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // With 200 runs the index is 200 * 95 / 100 = 190, so the nine slowest may exceed the limit of
  // 1000 microseconds without failing the test. Multiplying first matters, as 95 / 100 in integers
  // is 0.
  EXPECT_LT(micros[micros.size() * 95 / 100], 1000.0);
}

}  // namespace
}  // namespace tts_server
