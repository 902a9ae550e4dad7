#ifndef LLM_TTS_SERVER_CORE_LIVE_TEXT_H_
#define LLM_TTS_SERVER_CORE_LIVE_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "llm/base/error.h"

namespace tts_server {

// A text that arrives in pieces while it is still being written (a language
// model's answer), cut into the pieces to speak as soon as each is complete:
//   - a sentence: up to '.', '!', '?' or ';' followed by whitespace, or a
//     newline;
//   - a clause of at least kLiveClauseWords words: up to ',', ':', an en or
//     em dash, or " - ", followed by whitespace;
//   - a run of kLiveRunWords words without either, up to the whitespace
//     after its last word;
//   - a run of kMaxSentenceBytes bytes without any of these, at its last
//     whitespace or, one long word, at that length (at a character's
//     start), so that no turn at a worker is longer than a sentence of a
//     whole text's.
// A mark counts only once the whitespace after it has arrived, so a word
// still being written is never spoken early ("3." may become "3.5"). Flush
// makes everything sent so far ready, unfinished clause and all; Close, the
// rest. Pieces may be split anywhere, inside a word or a UTF-8 character.
// Offsets are byte offsets into the text as sent (every piece, in order).
// For one thread at a time.
class LiveText {
 public:
  // `max_bytes`: the most text a call may send in all.
  explicit LiveText(size_t max_bytes) : max_bytes_(max_bytes) {}

  // Adds a piece. InvalidArgument, with nothing added, when the text would
  // grow past max_bytes, holds a NUL character or a byte sequence that is
  // not UTF-8 (a character whose bytes have not all arrived yet is not
  // judged yet); also after Close.
  tts::Error Append(std::string_view piece);

  // Everything sent so far may be spoken now (the last character whose
  // bytes are still incomplete excepted).
  void Flush();

  // No more text. InvalidArgument when the text ends inside a character.
  tts::Error Close();

  struct Piece {
    size_t offset = 0;  // of the piece's first byte in the whole text
    std::string text;   // trimmed of surrounding whitespace, never blank
  };

  // The next piece ready to speak, in order; nullopt until more text, a
  // flush or the close completes one.
  std::optional<Piece> Next();

  bool closed() const { return closed_; }
  // Closed, and every piece handed out.
  bool finished() const { return closed_ && taken_ == text_.size(); }
  const std::string& text() const { return text_; }

 private:
  // Where the next piece ends in text_, or npos when none is ready.
  size_t ReadyEnd();

  const size_t max_bytes_;
  std::string text_;
  size_t complete_ = 0;  // text_[0, complete_) is whole, valid characters
  size_t taken_ = 0;     // text_[0, taken_) was handed out
  size_t flushed_ = 0;   // text_[0, flushed_) may be spoken whatever it ends with
  bool closed_ = false;
  // How far ReadyEnd has looked since taken_, and what it saw.
  size_t scan_ = 0;
  int words_ = 0;
  bool in_word_ = false;
  size_t last_word_end_ = 0;  // just past the last word seen; 0: none yet
};

// Words a clause needs before its mark cuts it, and a run of words without
// a mark that is cut anyway.
inline constexpr int kLiveClauseWords = 3;
inline constexpr int kLiveRunWords = 12;

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_CORE_LIVE_TEXT_H_
