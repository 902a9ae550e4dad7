#include "llm/tts_server/synthesis/sentence_splitter.h"

#include <cassert>

namespace tts_server {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IsSentenceEnd(char c) { return c == '.' || c == '!' || c == '?' || c == ';'; }

bool IsClauseEnd(char c) { return c == ',' || c == ':'; }

bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Where to cut `text` (at least max_bytes + 1 bytes from its start, with no
// sentence end in the first max_bytes) so the piece before the cut is at most
// max_bytes long. Always > 0.
std::size_t ChooseCut(std::string_view text, std::size_t max_bytes) {
  if (IsSpace(text[max_bytes])) return max_bytes;
  std::string_view window = text.substr(0, max_bytes);
  for (std::size_t i = window.size() - 1; i >= max_bytes / 2; --i) {
    if (IsSpace(window[i]) && IsClauseEnd(window[i - 1])) return i;
  }
  for (std::size_t i = window.size() - 1; i > 0; --i) {
    if (IsSpace(window[i])) return i;
  }
  std::size_t cut = max_bytes;
  while (cut > 0 && IsUtf8Continuation(text[cut])) --cut;
  return cut > 0 ? cut : max_bytes;
}

}  // namespace

std::vector<std::string_view> SplitSentences(std::string_view text, std::size_t max_bytes) {
  assert(max_bytes >= 4);
  std::vector<std::string_view> sentences;
  std::size_t pos = 0;
  while (true) {
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
    if (pos == text.size()) break;
    // Look for the end of this sentence within max_bytes.
    std::size_t end = std::string_view::npos;  // one past the sentence
    std::size_t next = 0;                      // where the next one may start
    for (std::size_t i = pos; i < text.size() && i - pos < max_bytes; ++i) {
      if (text[i] == '\n') {
        end = i;
        next = i + 1;
        break;
      }
      if (IsSentenceEnd(text[i]) && (i + 1 == text.size() || IsSpace(text[i + 1]))) {
        end = i + 1;
        next = i + 1;
        break;
      }
    }
    if (end == std::string_view::npos) {
      if (text.size() - pos <= max_bytes) {
        end = next = text.size();
      } else {
        end = next = pos + ChooseCut(text.substr(pos), max_bytes);
      }
    }
    std::string_view sentence = TrimRight(text.substr(pos, end - pos));
    if (!sentence.empty()) sentences.push_back(sentence);
    pos = next;
  }
  return sentences;
}

std::vector<std::string_view> SplitForTurns(std::string_view text) {
  std::vector<std::string_view> pieces = SplitSentences(text);
  if (pieces.empty() || pieces.front().size() <= kFirstPieceBytes) return pieces;
  const std::string_view first = pieces.front();
  // What follows the first piece in `text`: a newline ends a sentence too.
  std::size_t after = static_cast<std::size_t>(first.data() - text.data()) + first.size();
  while (after < text.size() && IsSpace(text[after]) && text[after] != '\n') ++after;
  const bool whole = IsSentenceEnd(first.back()) || after == text.size() || text[after] == '\n';
  if (whole) return pieces;
  std::vector<std::string_view> split = SplitSentences(first, kFirstPieceBytes);
  split.insert(split.end(), pieces.begin() + 1, pieces.end());
  return split;
}

}  // namespace tts_server
