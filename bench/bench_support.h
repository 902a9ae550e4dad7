#ifndef BENCH_BENCH_SUPPORT_H_
#define BENCH_BENCH_SUPPORT_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace bench {

// Plain English sentences of varied shape: clauses, numbers, punctuation.
inline constexpr const char* kSentences[] = {
    "The birch canoe slid on the smooth planks.",
    "Glue the sheet to the dark blue background.",
    "It is easy to tell the depth of a well.",
    "These days a chicken leg is a rare dish.",
    "Rice is often served in round bowls.",
    "The juice of lemons makes fine punch.",
    "The box was thrown beside the parked truck.",
    "The hogs were fed chopped corn and garbage.",
    "Four hours of steady work faced us.",
    "A large size in stockings is hard to sell.",
    "The boy was there when the sun rose, and the dew was still on the grass.",
    "When the rain stopped, we walked down to the river to watch the boats go by.",
    "Did you remember to lock the back door before we left?",
    "On the third of May, 1,250 visitors came through the gates before noon.",
    "Her letter, written in green ink, arrived two weeks late; nobody knew why.",
    "Bring the map, a torch, and some water: the path is longer than it looks!",
};

// English prose of exactly `length` bytes or a little less, ending at a word.
inline std::string Text(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; text.size() < length; ++i) {
    if (!text.empty()) text += ' ';
    text += kSentences[i % std::size(kSentences)];
  }
  text.resize(length);
  if (const std::size_t space = text.rfind(' '); space != std::string::npos) text.resize(space);
  return text;
}

// The middle value (the upper one of an even count); `v` must not be empty.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The value below which `fraction` of `v` lies (nearest rank); NaN when `v`
// is empty.
inline double Percentile(std::vector<double> v, double fraction) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(v.begin(), v.end());
  const std::size_t rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

}  // namespace bench

#endif  // BENCH_BENCH_SUPPORT_H_
