#ifndef LLM_TTS_SERVER_TEXT_FRONT_END_H_
#define LLM_TTS_SERVER_TEXT_FRONT_END_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "llm/tts_server/text/lexicon.h"
#include "llm/tts_server/text/screen_text.h"
#include "llm/tts_server/text/spoken_text.h"

namespace tts_server {

// What a call's text becomes before an engine speaks it:
//   kOff:  the text as sent, byte for byte;
//   kAuto: the text read as a screen shows it (ReadScreenText: markdown,
//          emoji, addresses, numbers, money, dates, times...).
// Then, in either mode, the lexicon's entries, if there is a lexicon.
// The engines here take no phonemes: a phoneme entry's match keeps the word
// as written (it is still one word of the map, standing for its source).
enum class Normalization { kOff, kAuto };

// The spoken text of `text` in `mode`, with `lexicon` (null: none) applied
// after, its source offsets counting bytes of `text`. Never fails. Pure and
// thread-safe; borrows `lexicon` for the call only.
SpokenText PrepareText(std::string_view text, Normalization mode, const Lexicon* lexicon);

// PrepareText for a text that arrives in pieces. For any split of a text
// into pieces, the results of Feed for each piece and then of Finish,
// joined with AppendSettled, equal PrepareText of the whole text (text and
// parts). Source offsets count bytes of the whole text fed so far. What is
// held back is what more text could still change: the screen reader's
// unsettled rest (bounded as ReadScreenText says) and, with a lexicon, the
// words a phrase of its keys could still join. Not thread-safe: for one
// text, one thread at a time. Keeps `lexicon` alive while it lives.
class TextFrontEnd {
 public:
  TextFrontEnd(Normalization mode, std::shared_ptr<const Lexicon> lexicon);
  ~TextFrontEnd();
  TextFrontEnd(TextFrontEnd&&) noexcept;
  TextFrontEnd& operator=(TextFrontEnd&&) noexcept;

  // Adds the next piece (it may split a UTF-8 character); returns what is
  // now settled.
  SpokenText Feed(std::string_view piece);

  // The client wants what it sent spoken now: returns everything held,
  // as if the text had ended here (the text so far is read as a whole of
  // its own, and what comes later as a new text, its offsets still counting
  // from the start of everything fed). A character whose bytes are not all
  // here yet stays held. The equality with PrepareText holds only for texts
  // fed without a flush.
  SpokenText Flush();

  // The text has ended: returns the rest. Nothing is returned after that.
  SpokenText Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_TEXT_FRONT_END_H_
