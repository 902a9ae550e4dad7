/*
 * Finds word boundaries in UTF-8 text by byte offset, with a small hand-written decoder
 * underneath. The blank and run scans compare single bytes, while trimming and the word test
 * decode whole characters and look them up in one punctuation table. Bytes that fail to decode
 * become one-byte characters that are not punctuation, so they stop a trim and count as part of a
 * word. Nothing is kept between calls.
 */
#include "llm/tts_server/synthesis/word_spans.h"

#include <cstdint>

namespace tts_server {
namespace {

// Testing single bytes is enough: in UTF-8 each byte of a multi-byte character is 0x80 or more, so
// none can match here.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// One character of a text: its code point (0xFFFFFFFF when the bytes are not
// valid UTF-8) and its bytes.
struct Character {
  uint32_t code;
  size_t start;
  size_t end;
};

constexpr uint32_t kInvalid = 0xFFFFFFFF;

// The character that starts at `pos` (< text.size()).
Character CharacterAt(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  // The lead byte's high bits give the length; 0 marks a stray continuation byte or a lead of 0xF8
  // and above.
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  // A failed decode still covers one byte, so loops that step to `end` keep moving.
  if (length == 0 || pos + length > text.size()) return {kInvalid, pos, pos + 1};
  // Keeps the lead's payload bits. For é (C3 A9) the mask is 0x1F, leaving 3, and the loop makes
  // (3 << 6) | 0x29 = 0xE9.
  uint32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; ++i) {
    if (!IsContinuation(text[pos + i])) return {kInvalid, pos, pos + 1};
    code = (code << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  return {code, pos, pos + length};
}

// The character that ends at `end` (> start of the span it is in).
Character CharacterBefore(std::string_view text, size_t begin, size_t end) {
  // Steps back over at most three continuation bytes, and not past `begin`, to reach a possible
  // lead byte.
  size_t pos = end - 1;
  while (pos > begin && IsContinuation(text[pos]) && end - pos < 4) --pos;
  const Character c = CharacterAt(text, pos);
  // In "a\x80" the walk lands on 'a', which ends one byte early, so the last byte is reported
  // alone as invalid.
  if (c.end == end) return c;
  return {kInvalid, end - 1, end};
}

bool IsPunctuation(uint32_t code) {
  if (code < 0x80) {
    switch (code) {
      case '!':
      case '"':
      case '\'':
      case '(':
      case ')':
      case ',':
      case '-':
      case '.':
      case '/':
      case ':':
      case ';':
      case '?':
      case '[':
      case '\\':
      case ']':
      case '_':
      case '`':
      case '{':
      case '}':
      case '*':
        return true;
      default:
        return false;
    }
  }
  return code == 0x00A1 || code == 0x00AB || code == 0x00BB || code == 0x00BF ||  // ¡ « » ¿
         (code >= 0x2010 && code <= 0x2027) ||                                    // dashes, quotes, bullets, ellipsis
         code == 0x2039 || code == 0x203A ||                                      // ‹ ›
         (code >= 0x3001 && code <= 0x3003) ||                                    // 、 。 〃
         (code >= 0x3008 && code <= 0x3011) ||                                    // CJK brackets
         code == 0xFF01 || code == 0xFF08 || code == 0xFF09 || code == 0xFF0C || code == 0xFF0E || code == 0xFF1A ||
         code == 0xFF1B || code == 0xFF1F;  // full-width ! ( ) , . : ; ?
}

}  // namespace

size_t SkipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos < text.size() ? pos : text.size();
}

size_t RunEnd(std::string_view text, size_t pos) {
  while (pos < text.size() && !IsBlank(text[pos])) ++pos;
  return pos;
}

TextSpan TrimPunctuation(std::string_view text, TextSpan span) {
  TextSpan core = span;
  while (core.start < core.end) {
    const Character c = CharacterAt(text, core.start);
    // Decoding sees all of `text`, so a character may run past the span; taking it would put
    // `start` beyond `end`.
    if (c.code == kInvalid || !IsPunctuation(c.code) || c.end > core.end) break;
    core.start = c.end;
  }
  while (core.start < core.end) {
    const Character c = CharacterBefore(text, core.start, core.end);
    if (c.code == kInvalid || !IsPunctuation(c.code)) break;
    core.end = c.start;
  }
  // For "--" the first loop consumes everything, and the original span is returned instead of an
  // empty one.
  return core.start < core.end ? core : span;
}

bool HasWordCharacter(std::string_view text, TextSpan span) {
  for (size_t pos = span.start; pos < span.end;) {
    const Character c = CharacterAt(text, pos);
    if (c.code == kInvalid || !IsPunctuation(c.code)) return true;
    pos = c.end;
  }
  return false;
}

std::vector<size_t> CharacterStarts(std::string_view text) {
  std::vector<size_t> starts;
  starts.reserve(text.size() + 1);
  for (size_t pos = 0; pos < text.size(); ++pos) {
    // "é" gives {0, 2}: its second byte adds no entry.
    if (!IsContinuation(text[pos])) starts.push_back(pos);
  }
  starts.push_back(text.size());
  return starts;
}

}  // namespace tts_server
