#ifndef LLM_TTS_SERVER_TEXT_WRITTEN_FORMS_H_
#define LLM_TTS_SERVER_TEXT_WRITTEN_FORMS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "llm/tts_server/text/spoken_text.h"

namespace tts_server {

// Written forms in English prose (numbers, money, percentages, dates, times,
// years, telephone numbers, measures, a few abbreviations and symbols) read
// as the words an English speaker says for them, so that an English voice
// is given words rather than digits and signs.
//
// Every function here is pure and thread-safe, and takes any bytes: text
// that is not valid UTF-8 is passed through as it is, never split or
// dropped. A form that could be read more than one way is left as written.

// Appends `plain` (prose without markup, which is the source from byte
// `source_begin` on) to `out`: each written form found read as words (one
// SpokenText::AppendReading whose source is exactly the form's bytes),
// everything else verbatim.
void ReadWrittenForms(std::string_view plain, size_t source_begin, SpokenText& out);

// For text that arrives in pieces: the length of the longest prefix of
// `plain` whose reading no text appended to `plain` can change. It ends
// after white space, before any token that more text could extend or join
// into a form ("$1,2" may become "$1,234", "3:4" "3:45 pm", "December 17"
// "December 17, 2026"); 0 when there is no such prefix. For a cut at
// SettledEnd(p) of any prefix p of a text, reading the text before the cut
// and then the text after it gives the same spoken text as reading the
// whole.
size_t SettledEnd(std::string_view plain);

// Readers for one form, all of `text` (no space around it), also used for
// text marked as such a form. Each gives the words, or nullopt when `text`
// is not that form.

// An integer or decimal, signed or not, with or without thousands
// separators: "1,234", "-12", "1234567", "3.14". Never read as a year.
// Integers up to 999,999,999,999,999 are spelled; longer ones digit by digit.
std::optional<std::string> ReadCardinal(std::string_view text);

// An ordinal, with its suffix ("21st", "3rd") or as bare digits ("21"):
// "twenty-first". A suffix that does not fit the number ("21th") is not one.
std::optional<std::string> ReadOrdinal(std::string_view text);

// ASCII digits, one word each: "0042" is "zero zero four two".
std::optional<std::string> ReadDigits(std::string_view text);

// A valid calendar date: "2026-12-17", "12/17/2026" (or day first when the
// first number is above 12; nullopt when either order would do),
// "17 December 2026", "Dec 17, 2026", "December 17th", "December 2026".
std::optional<std::string> ReadDate(std::string_view text);

// A clock time: "3:45 pm", "15:45", "3pm", "12:00 am", "10:30:15",
// "3 p.m.". Hours 0-23, or 1-12 with am/pm.
std::optional<std::string> ReadTime(std::string_view text);

// A telephone number: digit groups separated by spaces, '-', '.' or
// parentheses, with an optional leading '+': "+1 555-123-4567",
// "(555) 123-4567". Read digit by digit, the groups separated by commas.
std::optional<std::string> ReadTelephone(std::string_view text);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_TEXT_WRITTEN_FORMS_H_
