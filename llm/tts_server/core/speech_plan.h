#ifndef LLM_TTS_SERVER_CORE_SPEECH_PLAN_H_
#define LLM_TTS_SERVER_CORE_SPEECH_PLAN_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "llm/base/error.h"
#include "llm/tts_server/text/front_end.h"
#include "llm/tts_server/text/lexicon.h"
#include "llm/tts_server/text/spoken_text.h"
#include "llm/tts_server/workers/synthesis_pool.h"

namespace tts_server {

// What the workers are to speak for one text: its pieces in order, in turns
// of at most a sentence (SplitForTurns), their offsets into `spoken`.
struct SpeechPlan {
  // The words spoken, mapped back to the text as sent.
  SpokenText spoken;
  std::vector<SynthesisPool::Piece> pieces;
  // The marks reached where a reported piece begins, by the piece's index.
  std::map<size_t, std::vector<std::string>> marks;
};

// The plan for `text`, spoken with `voice` (a checked client voice name;
// empty: the default voice) at `rate` (checked).
//
// A plain text is read in `mode` with `lexicon` (PrepareText); one piece at
// least, so that a text of blanks still tells the voice's sample rate.
//
// A text that starts with <speak (LooksLikeSsml) is SSML (ssml.h), read as
// written: `mode` does not apply, `lexicon` does, to each stretch of text.
// A break is a pause piece; a prosody rate multiplies `rate` (kept within
// the rates a request may ask for); a <lang> is spoken by the voice of that
// language with the gender and name of `voice` ("bm_george" in fr-FR is
// "fm_george"), resampled to the call's rate where its engine's differs;
// marks are reported where the audio after them begins (a mark at the end,
// where the audio ends). Fails with ParseSsml's InvalidArgument errors;
// <phoneme> is refused as unsupported (the engines take no phonemes), and
// so is a language no voice speaks, naming the element's place.
//
// Pure and thread-safe; borrows `lexicon` (null: none) for the call only.
tts::Result<SpeechPlan> PlanSpeech(std::string_view text, std::string_view voice, double rate, Normalization mode,
                                   const Lexicon* lexicon);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_CORE_SPEECH_PLAN_H_
