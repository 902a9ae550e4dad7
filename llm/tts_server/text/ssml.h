#ifndef LLM_TTS_SERVER_TEXT_SSML_H_
#define LLM_TTS_SERVER_TEXT_SSML_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "llm/base/error.h"
#include "llm/tts_server/text/spoken_text.h"

namespace tts_server {

// A request's text in a subset of SSML, read into what is to be spoken, in
// order. The elements understood:
//
//   <speak>     the root; xml:lang and version ("1.0", "1.1") optional.
//               Namespace declarations (the SSML namespace as default,
//               xmlns:xsi with xsi:schemaLocation) are allowed and ignored.
//   <p>, <s>    a paragraph, a sentence; xml:lang optional. Their edges
//               pause: at least kParagraphPause / kSentencePause between
//               what comes before and after (merged with a break there,
//               none at the very start or end).
//   <break>     time="300ms" or "1.5s" (at most SsmlLimits::max_break), or
//               strength none|x-weak|weak|medium|strong|x-strong (0, 100,
//               200, 400, 700, 1000 ms); time wins over strength; neither
//               is medium. Empty.
//   <say-as>    interpret-as characters|spell-out ("NASA" -> "N A S A",
//               each letter mapped to its own bytes), digits ("42" -> "four
//               two"; the content must be digits), cardinal, ordinal, date,
//               time, telephone (read by written_forms.h; content that is
//               not such a form is refused). Numbers are read in English:
//               digits and those five are refused under an xml:lang other
//               than en or en-*. format is accepted and not used. Text only.
//   <sub>       alias="..." spoken in place of its text. Text only.
//   <phoneme>   ph="..." (alphabet "ipa", the default): a phoneme segment.
//               Text only.
//   <prosody>   rate x-slow|slow|medium|default|fast|x-fast (0.5, 0.75, 1,
//               1, 1.5, 2) or NN% (25% to 400%), as a factor of the normal
//               rate; an inner rate replaces an outer one. pitch, volume and
//               the other prosody attributes are refused as unsupported.
//   <lang>      xml:lang="fr-FR" (required).
//   <mark>      name="..." (required). Empty.
//   <emphasis>  level strong|moderate|none|reduced optional; its text is
//               spoken as it is.
//
// Everything else is refused: other elements (<voice>, <audio>, ...),
// other attributes, bad values, elements in other namespaces, malformed
// XML, a DOCTYPE (so no entities but the five predefined ones and
// character references: nothing is ever expanded or loaded), nesting
// deeper than SsmlLimits::max_depth, a text longer than
// SsmlLimits::max_bytes. Comments and processing instructions are skipped.

// Pauses at the edges of a sentence and of a paragraph.
inline constexpr std::chrono::milliseconds kSentencePause{400};
inline constexpr std::chrono::milliseconds kParagraphPause{700};

struct SsmlLimits {
  size_t max_bytes = 64 * 1024;  // of the whole SSML text
  int max_depth = 32;            // elements open at once, <speak> counted
  std::chrono::milliseconds max_break{10'000};
  // Whether <phoneme> is taken (for engines that speak phonemes); refused
  // as unsupported, with its place, when false.
  bool phonemes = true;
};

// One piece of what is to be spoken, with the prosody rate and language in
// force where it stands.
struct SsmlSegment {
  enum class Kind {
    kText,     // `text`, to be spoken
    kBreak,    // silence for `pause`
    kMark,     // a point to report when reached, named `mark`
    kPhoneme,  // `phonemes` (IPA) to be spoken in place of `text`
  };
  Kind kind = Kind::kText;
  // kText, kPhoneme: the words, mapped back to byte offsets in the SSML
  // text. Whitespace is collapsed to single spaces and trimmed at the
  // segment's edges; a word maps to its own bytes, an entity or character
  // reference to the whole reference, a reading (say-as, sub) to the
  // content it stands for.
  SpokenText text;
  std::chrono::milliseconds pause{0};  // kBreak
  std::string mark;                    // kMark
  std::string phonemes;                // kPhoneme: the ph attribute as given
  double rate = 1.0;                   // 1 is the voice's normal rate
  std::string language;                // xml:lang in force, "" if none
};

// Reads `ssml` into its segments, in order. Text that is next to text with
// the same rate and language is one kText segment; segments of kText are
// never empty. Fails with an error of code kInvalidArgument whose message
// starts with "SSML: " and names the offending element (or what libxml2
// found malformed) and its line and column (1-based; the column counts
// characters; for malformed XML, libxml2's place where it gave up), e.g. "SSML: unsupported element <audio> at line 1,
// column 23"; nothing is returned then. Thread-safe: any number of calls may run at once.
tts::Result<std::vector<SsmlSegment>> ParseSsml(std::string_view ssml, const SsmlLimits& limits = {});

// True when `text` is meant as SSML: it starts, after whitespace and an
// optional XML declaration, with a <speak> tag. Says nothing about whether
// it is valid. Thread-safe.
bool LooksLikeSsml(std::string_view text);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_TEXT_SSML_H_
