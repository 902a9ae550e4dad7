#ifndef LLM_TTS_SERVER_HTTP_PHONE_MARKS_H_
#define LLM_TTS_SERVER_HTTP_PHONE_MARKS_H_

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tts_server::http {

// The marks of a phone call's audio and what their echoes say the caller
// heard. A word's mark goes out after the frame that holds the last byte of
// its audio; the platform echoes a mark once the audio before it has
// played. Positions in the audio are bytes of the call's encoded audio;
// positions in the text are byte offsets into the text as the client sent
// it. For one thread at a time.
class PhoneMarks {
 public:
  // One mark to send: a word's (by its index in the call) or one of SSML
  // (by its own name).
  struct Due {
    std::optional<size_t> word;
    std::string ssml_name;  // when not a word's
  };

  // The call's next word: its audio ends within the first `end_byte` bytes,
  // its text at `text_end`.
  void AddWord(size_t end_byte, size_t text_end);
  // A mark of SSML whose audio after it begins at `byte`.
  void AddSsmlMark(std::string name, size_t byte);

  // The marks, in the order added, that are due once the first
  // `framed_bytes` bytes are in frames; each is handed out once. A mark
  // waits while one added before it is not due.
  std::vector<Due> TakeDue(size_t framed_bytes);
  // Forgets the marks not handed out yet (their audio will not go).
  void DropPending();

  // Word `word`'s mark has been written to the client.
  void Sent(size_t word);
  // The platform's echo of the mark named `name`. True when it counts: the
  // name of a word mark already written. Out of order, the highest counts.
  bool Echoed(std::string_view name);

  // True when the call has no words or the last one's mark was echoed.
  bool HeardAll() const;
  // The end of the text of the last word whose mark was echoed (what the
  // caller heard), and of the last one whose mark was written; 0 before any.
  size_t heard_text_end() const;
  size_t sent_text_end() const { return sent_text_end_; }

 private:
  struct Pending {
    Due mark;
    size_t end_byte = 0;
  };
  std::deque<Pending> pending_;
  std::vector<size_t> text_ends_;  // of each word of the call so far
  size_t sent_ = 0;                // word marks written
  size_t sent_text_end_ = 0;
  std::optional<size_t> heard_;  // the highest word echoed
};

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_PHONE_MARKS_H_
