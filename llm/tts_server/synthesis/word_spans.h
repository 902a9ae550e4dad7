#ifndef LLM_TTS_SERVER_SYNTHESIS_WORD_SPANS_H_
#define LLM_TTS_SERVER_SYNTHESIS_WORD_SPANS_H_

// Byte ranges of words in a text: what the engines use to turn their own idea
// of where a word is (a token, a character position) into a WordMark's text
// range. All pure and thread-safe.

#include <cstddef>
#include <string_view>
#include <vector>

namespace tts_server {

// Bytes [start, end) of a text.
struct TextSpan {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const TextSpan&) const = default;
};

// The first byte at or after `pos` that is not whitespace (space, \t, \n,
// \r, \v, \f); text.size() when there is none.
size_t SkipBlanks(std::string_view text, size_t pos);

// The end of the run of non-whitespace bytes that starts at or contains
// `pos`; `pos` itself when it is whitespace or past the end.
size_t RunEnd(std::string_view text, size_t pos);

// `span` without the punctuation at its ends: ASCII ! " ' ( ) , - . / : ; ?
// [ \ ] _ ` { } * and the common Unicode marks (quotes, dashes, ellipsis,
// inverted marks, CJK and full-width stops, commas and brackets). Symbols
// that are spoken (# $ % & + < = > @ ^ | ~) stay. `span` unchanged when it
// holds punctuation only. `span` must lie within `text`.
TextSpan TrimPunctuation(std::string_view text, TextSpan span);

// True when `span` holds a character that is not punctuation (as
// TrimPunctuation counts it). Bytes that are not valid UTF-8 count as such
// characters.
bool HasWordCharacter(std::string_view text, TextSpan span);

// Where each UTF-8 character of `text` starts, then text.size(): entry i is
// the byte offset of character i. Every byte that is not a continuation
// byte (10xxxxxx) starts a character.
std::vector<size_t> CharacterStarts(std::string_view text);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_SYNTHESIS_WORD_SPANS_H_
