/*
 * Turns timed words into caption cues and writes them as WebVTT or SRT. GroupCues first ties each
 * word to its bytes in the source text, so that punctuation and spacing come from there, then cuts
 * the words into cues at sentence ends and size limits. FormatCaptions renders the finished cues
 * in the format that CaptionFormatForPath reads from a file name. No state is kept between calls.
 */
#include "llm/tts_live/captions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace tts {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The size check comes first because the subtraction would wrap around for a suffix longer than
// the string.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Each run of white space made one space, none at either end: a cue is one
// line, and a blank line would end it early.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool pending_space = false;
  for (char c : s) {
    if (IsSpace(c)) {
      // Stays false until something is written, which drops leading space; trailing space is
      // dropped because a space is added only before a later character.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

bool EndsSentence(std::string_view s) {
  static constexpr std::string_view kClosers[] = {"\"",     "'",      ")",      "]",      "}",     "\u00bb",
                                                  "\u201d", "\u2019", "\u300d", "\u300f", "\uff09"};
  static constexpr std::string_view kMarks[] = {".", "!", "?", "\u2026", "\u3002", "\uff01", "\uff1f"};
  // Repeats until a full pass removes nothing, so nested closers come off in any order: done.")
  // loses the bracket, then the quote, and ends in a full stop.
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view closer : kClosers) {
      if (EndsWith(s, closer)) {
        s.remove_suffix(closer.size());
        stripped = true;
      }
    }
  }
  return std::any_of(std::begin(kMarks), std::end(kMarks), [&](std::string_view mark) { return EndsWith(s, mark); });
}

// A word as it reads in the text: its bytes there and the punctuation after
// it, or its own spelling when its offsets do not fit the text.
struct Piece {
  // Points into the caller's words, and spelling views the text or the word, so neither may go
  // away while pieces are in use.
  const TimedWord* word = nullptr;
  bool in_text = false;
  size_t begin = 0;  // in_text: [begin, end) of the text
  size_t end = 0;
  std::string_view spelling;
};

bool FitsText(const TimedWord& w, std::string_view text) {
  // Negative offsets are ruled out before the cast to unsigned.
  return w.text_start >= 0 && w.text_start <= w.text_end && static_cast<uint64_t>(w.text_end) <= text.size();
}

std::vector<Piece> Pieces(std::span<const TimedWord> words, std::string_view text) {
  std::vector<Piece> pieces;
  for (size_t i = 0; i < words.size(); ++i) {
    const TimedWord& w = words[i];
    Piece p;
    p.word = &w;
    if (FitsText(w, text)) {
      p.in_text = true;
      p.begin = static_cast<size_t>(w.text_start);
      p.end = static_cast<size_t>(w.text_end);
      // Trailing punctuation is taken up to white space or the next word. In "well-known", timed
      // as two words, the first grows from [0,4) to [0,5) and reads "well-".
      size_t limit = text.size();
      if (i + 1 < words.size() && FitsText(words[i + 1], text) &&
          static_cast<size_t>(words[i + 1].text_start) >= p.end) {
        limit = static_cast<size_t>(words[i + 1].text_start);
      }
      while (p.end < limit && !IsSpace(text[p.end])) ++p.end;
      p.spelling = text.substr(p.begin, p.end - p.begin);
    } else {
      p.spelling = w.word;
    }
    // Blank words are dropped here, so they do not count towards a cue's word limit.
    if (CollapseSpace(p.spelling).empty()) continue;
    pieces.push_back(p);
  }
  return pieces;
}

// The group must not be empty.
Cue MakeCue(std::span<const Piece> group, std::string_view text) {
  Cue cue;
  cue.start = group.front().word->audio_start;
  cue.end = std::max(cue.start, group.back().word->audio_end);
  bool in_order = true;
  for (size_t i = 0; i < group.size(); ++i) {
    // A single slice of the text is used only if the pieces all lie in it, in order and without
    // overlap; it keeps what stands between words, such as an opening quote.
    in_order = in_order && group[i].in_text && (i == 0 || group[i].begin >= group[i - 1].end);
  }
  if (in_order) {
    cue.text = CollapseSpace(text.substr(group.front().begin, group.back().end - group.front().begin));
    return cue;
  }
  for (const Piece& p : group) {
    if (!cue.text.empty()) cue.text += ' ';
    cue.text += CollapseSpace(p.spelling);
  }
  return cue;
}

std::string Timestamp(double seconds, char decimal_mark) {
  // Beyond about 31 years the figure would no longer be a time anyone plays.
  const double clamped = seconds > 0 ? std::min(seconds, 1e9) : 0.0;
  // Rounding happens before the split into fields so that it carries: 59.9996 seconds becomes
  // 60000 ms and prints as 00:01:00.000. Negative and NaN inputs have already become zero.
  const long long ms = std::llround(clamped * 1000);
  char out[40];
  std::snprintf(out, sizeof out, "%02lld:%02lld:%02lld%c%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                decimal_mark, ms % 1000);
  return out;
}

std::string EscapeVtt(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Changes ASCII letters only, leaving the bytes of UTF-8 characters alone.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<CaptionFormat> CaptionFormatForPath(std::string_view path) {
  const std::string lower = Lower(path);
  if (EndsWith(lower, ".vtt")) return CaptionFormat::kWebVtt;
  if (EndsWith(lower, ".srt")) return CaptionFormat::kSrt;
  return Error::New("unknown caption format: the file name must end in .vtt (WebVTT) or .srt (SRT)");
}

std::vector<Cue> GroupCues(std::span<const TimedWord> words, std::string_view text, const CueLimits& limits) {
  const std::vector<Piece> pieces = Pieces(words, text);
  std::vector<Cue> cues;
  size_t first = 0;  // of the cue being gathered
  // Closes the cue before index end; an empty range adds nothing, so the final call is harmless
  // after a sentence end.
  auto close = [&](size_t end) {
    if (end > first) cues.push_back(MakeCue(std::span(pieces).subspan(first, end - first), text));
    first = end;
  };
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Requiring one gathered piece lets a word longer than max_seconds form its own cue. With
    // max_words 2, the third word closes the first two and starts the next cue.
    if (i > first && (i - first >= limits.max_words ||
                      pieces[i].word->audio_end - pieces[first].word->audio_start > limits.max_seconds)) {
      close(i);
    }
    // Tested after the limits, so the word that ends a sentence stays in the cue it closes.
    if (EndsSentence(pieces[i].spelling)) close(i + 1);
  }
  close(pieces.size());
  return cues;
}

std::string FormatCaptions(CaptionFormat format, std::span<const Cue> cues) {
  const bool vtt = format == CaptionFormat::kWebVtt;
  std::string out = vtt ? "WEBVTT\n\n" : "";
  const char mark = vtt ? '.' : ',';
  for (size_t i = 0; i < cues.size(); ++i) {
    // SRT cues are numbered from 1; WebVTT cues go without a number.
    if (!vtt) out += std::to_string(i + 1) + "\n";
    out += Timestamp(cues[i].start, mark) + " --> " + Timestamp(std::max(cues[i].end, cues[i].start), mark) + "\n";
    out += vtt ? EscapeVtt(cues[i].text) : cues[i].text;
    out += "\n\n";
  }
  return out;
}

}  // namespace tts
