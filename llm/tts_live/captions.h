#ifndef LLM_TTS_LIVE_CAPTIONS_H_
#define LLM_TTS_LIVE_CAPTIONS_H_

// Captions from the word timings of a live call: words grouped into short
// cues, rendered as WebVTT or SRT. Pure functions, thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/base/error.h"

namespace tts {

enum class CaptionFormat { kWebVtt, kSrt };

// The format a caption file's name asks for: ".vtt" gives WebVTT, ".srt"
// SRT, in any letter case. Any other name fails with a text saying which
// extensions are known.
Result<CaptionFormat> CaptionFormatForPath(std::string_view path);

// One spoken word as the service timed it: byte offsets into the text sent
// in the call, seconds from the call's first sample.
struct TimedWord {
  std::string word;
  int64_t text_start = 0;
  int64_t text_end = 0;
  double audio_start = 0;
  double audio_end = 0;
};

// One caption: shown from `start` to `end` seconds.
struct Cue {
  double start = 0;
  double end = 0;
  std::string text;  // one line
};

// How long a cue may grow.
struct CueLimits {
  size_t max_words = 7;
  // From the cue's first word's start to its last word's end; a single word
  // longer than this still makes a cue of its own.
  double max_seconds = 3.0;
};

// Groups `words` (in the order spoken) into cues: a cue ends after a word
// that ends a sentence (., !, ?, an ellipsis or a full-width mark, maybe
// followed by closing quotes or brackets), at max_words, or before a word
// that would take it beyond max_seconds. A cue's text is `text` (the call's
// whole text) from its first word's start to its last word's end, taking
// along the punctuation that follows a word up to the next space or word,
// with every run of white space made one space; where a word's offsets do not
// lie within `text` in order, the cue joins the words' own spellings with
// spaces instead. Words whose text is empty or blank are left out. A cue
// ends no earlier than it starts.
std::vector<Cue> GroupCues(std::span<const TimedWord> words, std::string_view text,
                           const CueLimits& limits = CueLimits());

// A caption file's text, lines ending "\n": for WebVTT the "WEBVTT" header,
// then each cue as "00:01:02.250 --> 00:01:03.000" and its text with &, <
// and > escaped; for SRT each cue numbered from 1, "00:01:02,250 -->
// 00:01:03,000", and its text as it is; a blank line after each cue. Times
// are rounded to the millisecond; hours take two digits or more; negative
// or undefined times read 0.
std::string FormatCaptions(CaptionFormat format, std::span<const Cue> cues);

}  // namespace tts

#endif  // LLM_TTS_LIVE_CAPTIONS_H_
