#ifndef LLM_TTS_SERVER_TEXT_WORD_CHARACTERS_H_
#define LLM_TTS_SERVER_TEXT_WORD_CHARACTERS_H_

namespace tts_server {

// Whether the code point `c` is what words are made of: a letter, a mark or
// a number in any script (Unicode's general categories L*, M* and N*).
// Negative or out-of-range values are not. Pure and thread-safe.
bool IsLetterMarkOrNumber(char32_t c);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_TEXT_WORD_CHARACTERS_H_
