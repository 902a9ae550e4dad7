#ifndef LLM_TTS_SERVER_SYNTHESIS_SENTENCE_SPLITTER_H_
#define LLM_TTS_SERVER_SYNTHESIS_SENTENCE_SPLITTER_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace tts_server {

// The longest piece SplitSentences gives by default, in bytes: short enough
// that an engine analysing a whole piece before its first sample still starts
// speaking quickly.
inline constexpr std::size_t kMaxSentenceBytes = 200;

// Splits `text` into pieces to synthesize one after another, so that the
// first audio of a long text comes after analysing one sentence, not all.
//
// A simple, language-blind rule: a sentence ends after '.', '!', '?' or ';'
// followed by whitespace, and at every newline. Pieces are trimmed of
// whitespace (space, \t, \n, \r, \v, \f); blank pieces are dropped. A sentence
// longer than `max_bytes` is cut: after the last ',' or ':' followed by
// whitespace if that keeps at least half of `max_bytes`, otherwise at the last
// whitespace, otherwise (one very long word) at `max_bytes`, moved back to the
// start of a UTF-8 character. Abbreviations ("e.g. this") split too; harmless
// for speech.
//
// Returns views into `text` (valid while it is), in order; their non-blank
// content together is exactly that of `text`. `max_bytes` must be at least 4
// (one UTF-8 character). Pure and thread-safe.
std::vector<std::string_view> SplitSentences(std::string_view text, std::size_t max_bytes = kMaxSentenceBytes);

// The longest first piece of a call whose text has no sentence mark early
// on: about eight words.
inline constexpr std::size_t kFirstPieceBytes = 48;

// The pieces of a call's turns: SplitSentences(text), except that a first
// piece that is not a whole sentence (no sentence mark or newline ends it)
// and is longer than kFirstPieceBytes is split again at that length (at its
// last clause mark, else at a word), so that the first audio of any text
// comes after a short piece. Same contract as SplitSentences otherwise.
std::vector<std::string_view> SplitForTurns(std::string_view text);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_SYNTHESIS_SENTENCE_SPLITTER_H_
