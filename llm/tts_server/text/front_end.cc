#include "llm/tts_server/text/front_end.h"

#include <string>
#include <utility>
#include <vector>

namespace tts_server {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view SpokenOf(const SpokenText& text, const SpokenText::Part& part) {
  return std::string_view(text.text()).substr(part.spoken_begin, part.spoken_end - part.spoken_begin);
}

// `in` with its source offsets moved on by `by`.
SpokenText Shifted(const SpokenText& in, size_t by) {
  if (by == 0) return in;
  SpokenText out;
  for (const SpokenText::Part& part : in.parts()) {
    if (part.verbatim) {
      out.AppendVerbatim(SpokenOf(in, part), part.source_begin + by);
    } else {
      out.AppendReading(SpokenOf(in, part), part.source_begin + by, part.source_end + by);
    }
  }
  return out;
}

// The parts of `in` from spoken position `from` on (a part empty of speech
// that lies at `from` included) when `from_on`, else those before it. `from`
// is never inside a reading: a verbatim part is cut byte for byte.
SpokenText Cut(const SpokenText& in, size_t from, bool from_on) {
  SpokenText out;
  for (const SpokenText::Part& part : in.parts()) {
    size_t begin = part.spoken_begin, end = part.spoken_end;
    if (from_on) {
      if (end < from || (end == from && begin < from)) continue;
      begin = std::max(begin, from);
    } else {
      if (begin >= from) break;
      end = std::min(end, from);
    }
    const std::string_view spoken = std::string_view(in.text()).substr(begin, end - begin);
    if (part.verbatim) {
      out.AppendVerbatim(spoken, part.source_begin + (begin - part.spoken_begin));
    } else {
      out.AppendReading(spoken, part.source_begin, part.source_end);
    }
  }
  return out;
}

// The most runs of white space any key of `lexicon` has inside it: a match
// spans at most that many runs of the text's.
int MostSpaceRuns(const Lexicon& lexicon) {
  int most = 0;
  for (const Lexicon::Entry& entry : lexicon.entries()) {
    int runs = 0;
    for (size_t i = 0; i < entry.key.size(); ++i) {
      if (IsSpace(entry.key[i]) && (i == 0 || !IsSpace(entry.key[i - 1]))) ++runs;
    }
    most = std::max(most, runs);
  }
  return most;
}

// How many bytes at the end of `bytes` begin a UTF-8 character whose
// bytes have not all come (0 when the last character is whole or invalid).
size_t IncompleteTail(std::string_view bytes) {
  for (size_t back = 1; back <= std::min<size_t>(3, bytes.size()); ++back) {
    const unsigned char c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

SpokenText PrepareText(std::string_view text, Normalization mode, const Lexicon* lexicon) {
  SpokenText spoken;
  if (mode == Normalization::kAuto) {
    spoken = ReadScreenText(text);
  } else {
    spoken.AppendVerbatim(text, 0);
  }
  return lexicon != nullptr ? lexicon->Apply(spoken).spoken : spoken;
}

struct TextFrontEnd::State {
  Normalization mode;
  std::shared_ptr<const Lexicon> lexicon;
  int space_runs = 0;                      // MostSpaceRuns(*lexicon)
  std::optional<ScreenTextReader> reader;  // kAuto
  size_t reader_base = 0;                  // where the reader's text begins in the whole text
  size_t consumed = 0;                     // bytes handed to the reader (or passed on, kOff)
  std::string held_bytes;                  // an unfinished character's first bytes
  SpokenText unapplied;                    // settled by the reader, not yet by the lexicon
  bool finished = false;

  // Hands `bytes`, the whole text from `consumed` on, to the reading.
  void Read(std::string_view bytes) {
    if (reader) {
      AppendSettled(Shifted(reader->Feed(bytes), reader_base), unapplied);
    } else {
      unapplied.AppendVerbatim(bytes, consumed);
    }
    consumed += bytes.size();
  }

  // The reader's rest, as if the text had ended.
  void EndReading() {
    if (!reader) return;
    AppendSettled(Shifted(reader->Finish(), reader_base), unapplied);
    reader.emplace();
    reader_base = consumed;
  }

  // What of `unapplied` the lexicon has settled (all of it when `all`).
  SpokenText Settle(bool all) {
    if (lexicon == nullptr || all) {
      SpokenText out = lexicon != nullptr ? lexicon->Apply(unapplied).spoken : std::move(unapplied);
      unapplied = SpokenText();
      return out;
    }
    const std::string& text = unapplied.text();
    // A match that begins before the start of the (space_runs + 1)-th run of
    // white space from the end lies wholly in the text there is: it cannot
    // change. Find that run.
    size_t decided = std::string::npos;
    int runs = 0;
    for (size_t i = text.size(); i-- > 0;) {
      if (IsSpace(text[i]) && (i + 1 == text.size() || !IsSpace(text[i + 1]))) ++runs;
      if (runs == space_runs + 1 && IsSpace(text[i]) && (i == 0 || !IsSpace(text[i - 1]))) {
        decided = i;
        break;
      }
    }
    if (decided == std::string::npos) return SpokenText();
    // Where the matches are, found in the spoken text alone, as Apply
    // finds them.
    SpokenText flat;
    flat.AppendVerbatim(text, 0);
    std::vector<bool> blocked(text.size() + 1, false);
    const Lexicon::Applied matched = lexicon->Apply(flat);
    for (const SpokenText::Part& part : matched.spoken.parts()) {
      if (part.verbatim) continue;
      for (size_t p = part.source_begin + 1; p < part.source_end; ++p) blocked[p] = true;
    }
    for (const SpokenText::Part& part : unapplied.parts()) {
      if (part.verbatim) continue;
      for (size_t p = part.spoken_begin + 1; p < part.spoken_end; ++p) blocked[p] = true;
    }
    // The latest cut just after white space at or before the decided run,
    // inside no match and no reading.
    for (size_t i = decided + 1; i-- > 0;) {
      if (!IsSpace(text[i]) || blocked[i + 1]) continue;
      SpokenText out = lexicon->Apply(Cut(unapplied, i + 1, false)).spoken;
      unapplied = Cut(unapplied, i + 1, true);
      return out;
    }
    return SpokenText();
  }
};

TextFrontEnd::TextFrontEnd(Normalization mode, std::shared_ptr<const Lexicon> lexicon)
    : state_(std::make_unique<State>()) {
  state_->mode = mode;
  state_->lexicon = std::move(lexicon);
  if (state_->lexicon) state_->space_runs = MostSpaceRuns(*state_->lexicon);
  if (mode == Normalization::kAuto) state_->reader.emplace();
}

TextFrontEnd::~TextFrontEnd() = default;
TextFrontEnd::TextFrontEnd(TextFrontEnd&&) noexcept = default;
TextFrontEnd& TextFrontEnd::operator=(TextFrontEnd&&) noexcept = default;

SpokenText TextFrontEnd::Feed(std::string_view piece) {
  State& s = *state_;
  if (s.finished) return SpokenText();
  std::string bytes = std::move(s.held_bytes);
  bytes.append(piece);
  const size_t tail = IncompleteTail(bytes);
  s.held_bytes = bytes.substr(bytes.size() - tail);
  bytes.resize(bytes.size() - tail);
  s.Read(bytes);
  return s.Settle(false);
}

SpokenText TextFrontEnd::Flush() {
  State& s = *state_;
  if (s.finished) return SpokenText();
  s.EndReading();
  return s.Settle(true);
}

SpokenText TextFrontEnd::Finish() {
  State& s = *state_;
  if (s.finished) return SpokenText();
  s.finished = true;
  s.Read(s.held_bytes);
  s.held_bytes.clear();
  s.EndReading();
  return s.Settle(true);
}

}  // namespace tts_server
