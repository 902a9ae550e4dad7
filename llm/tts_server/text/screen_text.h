#ifndef LLM_TTS_SERVER_TEXT_SCREEN_TEXT_H_
#define LLM_TTS_SERVER_TEXT_SCREEN_TEXT_H_

#include <memory>
#include <string_view>

#include "llm/tts_server/text/spoken_text.h"

namespace tts_server {

// Text written for a screen (markdown as language models write it, with
// emoji, links and addresses) turned into what an engine should speak, as a
// person would read it aloud, each spoken stretch mapped back to its source.
//
// What is read:
// - Emphasis (* _ ** __ *** ~~) is spoken without its symbols. A symbol
//   inside a word or between spaces ("snake_case", "a*b", "2 * 3") is not
//   emphasis and stays; an opener needs its closer on the same line.
// - Headings, list markers (- * + 1. 1) and task boxes) and block quote
//   markers are dropped; a heading or list item line that does not end in
//   sentence punctuation gets a full stop.
// - Links [text](url) are read by their text, images ![alt](url) by their
//   alt text, autolinks <scheme:...> and <name@host> as addresses (below).
//   Reference-style links are not recognised.
// - Inline code is read by its words: backticks dropped, "_" becomes a
//   space, "." between letters or digits "dot", "::" a space.
// - Fenced (``` ~~~) and indented code blocks, and pipe tables (a row that
//   starts with "|" followed by a delimiter row), are announced once,
//   skipped, or read, as the options say: code line by line by its words
//   as inline code is, a table row by row, each row a sentence with commas
//   between its cells.
// - Horizontal rules, HTML tags and comments are dropped; backslash escapes
//   are honoured; entities (&amp; &#39; &#x1F600; ...) are decoded.
// - Emoji (with their modifiers and joined sequences) are dropped, or read
//   by their Unicode name in lower case for the most common ones.
// - URLs (http, https, www.) and e-mail addresses are read by words:
//   "https://example.com/docs_v2?x=1" as "example dot com slash docs v2",
//   "jane.doe@example.org" as "jane dot doe at example dot org".
// - Everything else is prose: its written forms (numbers, money, dates,
//   times; see written_forms.h) read as words unless `written_forms` is
//   off, the rest passed on verbatim. Invalid UTF-8 bytes are dropped; line
//   breaks are kept as they are.
//
// Bounds: no construct looks further than its own line (a table's header
// row: the next one), nor more than 2 KiB past where it starts. An opener
// whose closer is not found within that is read as literal text, so no
// text is held back for more than a line or 2 KiB; nor is prose with no
// space in it (it is then read 2 KiB at a time, where a split can change
// how it is read). A code fence never closed runs to the end of the text (as
// on a screen): its lines are dropped as they arrive, not held.
struct ScreenTextOptions {
  enum class Blocks { kAnnounce, kSkip, kRead };
  enum class Emoji { kDrop, kName };
  Blocks code_blocks = Blocks::kAnnounce;  // "Here is a code block."
  Blocks tables = Blocks::kAnnounce;       // "Here is a table."
  Emoji emoji = Emoji::kDrop;
  bool written_forms = true;
};

// Reads the whole of `source`. Source offsets in the result count bytes of
// `source`. Never fails: any bytes give a result. Pure and thread-safe.
SpokenText ReadScreenText(std::string_view source, const ScreenTextOptions& options = {});

// Reads a text that arrives in pieces (an answer as a model writes it).
// For any split of a text into pieces, the results of Feed for each piece
// and then of Finish, joined with AppendSettled, equal ReadScreenText of
// the whole text: the same spoken text and the same parts. Not
// thread-safe: one reader for one text, used by one thread at a time.
class ScreenTextReader {
 public:
  explicit ScreenTextReader(ScreenTextOptions options = {});
  ~ScreenTextReader();
  ScreenTextReader(ScreenTextReader&&) noexcept;
  ScreenTextReader& operator=(ScreenTextReader&&) noexcept;

  // Adds the next piece of the text (it may split a UTF-8 character) and
  // returns what is now settled: what more text cannot change. Source
  // offsets count bytes of the whole text fed so far. Memory held is the
  // unsettled rest, bounded as described above.
  SpokenText Feed(std::string_view piece);

  // The text has ended: returns the rest. Feed and Finish return nothing
  // after that.
  SpokenText Finish();

 private:
  class Scanner;
  friend SpokenText ReadScreenText(std::string_view, const ScreenTextOptions&);
  std::unique_ptr<Scanner> scanner_;
};

// Appends `piece` (a result of Feed or Finish) to `whole`, joining verbatim
// parts that adjoin in both texts, as SpokenText::AppendVerbatim does.
void AppendSettled(const SpokenText& piece, SpokenText& whole);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_TEXT_SCREEN_TEXT_H_
