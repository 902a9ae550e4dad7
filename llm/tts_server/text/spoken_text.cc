#include "llm/tts_server/text/spoken_text.h"

#include <algorithm>

namespace tts_server {

void SpokenText::AppendVerbatim(std::string_view text, size_t source_begin) {
  if (text.empty()) return;
  const size_t spoken_begin = text_.size();
  text_.append(text);
  if (!parts_.empty() && parts_.back().verbatim && parts_.back().source_end == source_begin) {
    parts_.back().spoken_end = text_.size();
    parts_.back().source_end += text.size();
    return;
  }
  parts_.push_back({spoken_begin, text_.size(), source_begin, source_begin + text.size(), true});
}

void SpokenText::AppendReading(std::string_view spoken, size_t source_begin, size_t source_end) {
  const size_t spoken_begin = text_.size();
  text_.append(spoken);
  parts_.push_back({spoken_begin, text_.size(), source_begin, std::max(source_begin, source_end), false});
}

std::pair<size_t, size_t> SpokenText::SourceOf(size_t spoken_begin, size_t spoken_end) const {
  if (parts_.empty()) return {0, 0};
  spoken_begin = std::min(spoken_begin, text_.size());
  spoken_end = std::clamp(spoken_end, spoken_begin, text_.size());
  // Where a range that begins at spoken position p begins in the source:
  // in the part that holds p's byte (none past the end).
  auto begin_of = [&](size_t p) -> size_t {
    auto part = std::partition_point(parts_.begin(), parts_.end(), [&](const Part& x) { return x.spoken_end <= p; });
    if (part == parts_.end()) return parts_.back().source_end;
    return part->verbatim ? part->source_begin + (p - part->spoken_begin) : part->source_begin;
  };
  // Where a range that ends at p ends: in the part that holds the byte
  // before p (none at the start).
  auto end_of = [&](size_t p) -> size_t {
    auto after = std::partition_point(parts_.begin(), parts_.end(), [&](const Part& x) { return x.spoken_begin < p; });
    if (after == parts_.begin()) return parts_.front().source_begin;
    const Part& part = *std::prev(after);
    return part.verbatim ? part.source_begin + (p - part.spoken_begin) : part.source_end;
  };
  const size_t source_begin = begin_of(spoken_begin);
  if (spoken_begin == spoken_end) return {source_begin, source_begin};
  return {source_begin, std::max(source_begin, end_of(spoken_end))};
}

}  // namespace tts_server
