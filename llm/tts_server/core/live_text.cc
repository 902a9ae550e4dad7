#include "llm/tts_server/core/live_text.h"

#include <utf8proc.h>

#include "llm/tts_server/synthesis/sentence_splitter.h"

namespace tts_server {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsSentenceMark(char c) { return c == '.' || c == '!' || c == '?' || c == ';'; }
bool IsClauseMark(char c) { return c == ',' || c == ':'; }

// The length a UTF-8 lead byte announces; 0 for a byte that cannot lead.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

tts::Error Invalid(const std::string& why) { return tts::Error::Status(tts::StatusCode::kInvalidArgument, why); }

}  // namespace

tts::Error LiveText::Append(std::string_view piece) {
  if (closed_) return Invalid("text was sent after the end of the text");
  if (piece.size() > max_bytes_ - text_.size()) {
    return Invalid("the text is longer than " + std::to_string(max_bytes_) + " bytes, the most a call may send");
  }
  const size_t before = text_.size();
  text_.append(piece);
  // Judge every character whose bytes are all here; keep an incomplete one.
  size_t at = complete_;
  while (at < text_.size()) {
    const size_t length = SequenceLength(static_cast<unsigned char>(text_[at]));
    if (length != 0 && at + length > text_.size()) {
      bool so_far = true;  // the bytes that did arrive continue it
      for (size_t i = at + 1; i < text_.size(); ++i) so_far &= (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80;
      if (so_far) break;
    }
    utf8proc_int32_t code_point = -1;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text_.data()) + at;
    const utf8proc_ssize_t used =
        length == 0 ? -1 : utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(length), &code_point);
    if (used != static_cast<utf8proc_ssize_t>(length) || code_point < 0) {
      text_.resize(before);
      return Invalid("the text is not valid UTF-8 (at byte " + std::to_string(at) + ")");
    }
    // The engines take C strings: a NUL would silently end the text there.
    if (code_point == 0) {
      text_.resize(before);
      return Invalid("the text holds a NUL character (at byte " + std::to_string(at) + ")");
    }
    at += length;
  }
  complete_ = at;
  return tts::Error();
}

void LiveText::Flush() { flushed_ = complete_; }

tts::Error LiveText::Close() {
  if (closed_) return tts::Error();
  if (complete_ != text_.size()) {
    return Invalid("the text ends inside a UTF-8 character (at byte " + std::to_string(complete_) + ")");
  }
  closed_ = true;
  flushed_ = complete_;
  return tts::Error();
}

size_t LiveText::ReadyEnd() {
  // Scans on from where the last call stopped: each byte is looked at once.
  const std::string_view text(text_.data(), complete_);
  for (; scan_ < text.size(); ++scan_) {
    const size_t i = scan_;
    if (i - taken_ >= kMaxSentenceBytes) {
      // No mark this far: at the last word's end, else inside the word.
      if (last_word_end_ > taken_) return last_word_end_;
      size_t cut = i;
      while (cut > taken_ + 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      return cut;
    }
    const char c = text[i];
    if (c == '\n') return i + 1;
    if (!IsSpace(c)) {
      in_word_ = true;
      continue;
    }
    if (!in_word_) continue;
    // A word has ended at i; what ends it decides.
    in_word_ = false;
    last_word_end_ = i;
    ++words_;
    const char last = text[i - 1];
    if (IsSentenceMark(last)) return i;
    const bool dash = (i >= 3 && text.substr(i - 3, 3) == "\xE2\x80\x94") ||  // em dash
                      (i >= 3 && text.substr(i - 3, 3) == "\xE2\x80\x93") ||  // en dash
                      (last == '-' && i >= 2 && IsSpace(text[i - 2]));        // " - "
    if ((IsClauseMark(last) || dash) && words_ >= kLiveClauseWords) return i;
    if (words_ >= kLiveRunWords) return i;
  }
  return flushed_ > taken_ ? flushed_ : std::string::npos;
}

std::optional<LiveText::Piece> LiveText::Next() {
  for (;;) {
    const size_t end = ReadyEnd();
    if (end == std::string::npos) return std::nullopt;
    size_t begin = taken_;
    taken_ = scan_ = end;
    words_ = 0;
    in_word_ = false;
    last_word_end_ = 0;
    while (begin < end && IsSpace(text_[begin])) ++begin;
    size_t stop = end;
    while (stop > begin && IsSpace(text_[stop - 1])) --stop;
    if (stop > begin) return Piece{.offset = begin, .text = text_.substr(begin, stop - begin)};
  }
}

}  // namespace tts_server
