#include "llm/tts_server/text/spoken_text.h"

#include <gtest/gtest.h>

namespace tts_server {
namespace {

// "**Total:** $1,200 now" read as "Total: twelve hundred dollars now".
SpokenText Example() {
  SpokenText spoken;
  spoken.AppendReading("", 0, 2);                          // "**"
  spoken.AppendVerbatim("Total:", 2);                      // [0, 6)
  spoken.AppendReading("", 8, 10);                         // "**"
  spoken.AppendVerbatim(" ", 10);                          // [6, 7)
  spoken.AppendReading("twelve hundred dollars", 11, 17);  // "$1,200": [7, 29)
  spoken.AppendVerbatim(" now", 17);                       // [29, 33)
  return spoken;
}

TEST(SpokenText, KeepsTheTextAndJoinsAdjoiningVerbatimParts) {
  SpokenText spoken = Example();
  EXPECT_EQ(spoken.text(), "Total: twelve hundred dollars now");
  spoken.AppendVerbatim(".", 21);  // adjoins " now" in the source
  spoken.AppendVerbatim("!", 30);  // does not
  using Part = SpokenText::Part;
  EXPECT_EQ(spoken.parts(), (std::vector<Part>{{0, 0, 0, 2, false},
                                               {0, 6, 2, 8, true},
                                               {6, 6, 8, 10, false},
                                               {6, 7, 10, 11, true},
                                               {7, 29, 11, 17, false},
                                               {29, 34, 17, 22, true},
                                               {34, 35, 30, 31, true}}));
}

TEST(SpokenText, MapsSpokenRangesToWhatTheyCameFrom) {
  const SpokenText spoken = Example();
  struct Case {
    size_t begin, end;
    std::pair<size_t, size_t> source;
  };
  for (const Case& test : {
           Case{0, 5, {2, 7}},      // "Total" (after the markup)
           Case{7, 13, {11, 17}},   // "twelve": the whole of "$1,200"
           Case{14, 21, {11, 17}},  // "hundred"
           Case{7, 33, {11, 21}},   // "twelve hundred dollars now"
           Case{30, 33, {18, 21}},  // "now"
           Case{0, 33, {2, 21}},    // all
           Case{10, 10, {11, 11}},  // empty, inside a reading: its start
           Case{33, 33, {21, 21}},  // empty, at the end
           Case{30, 99, {18, 21}},  // beyond the text: clamped
       }) {
    SCOPED_TRACE(testing::Message() << test.begin << "-" << test.end);
    EXPECT_EQ(spoken.SourceOf(test.begin, test.end), test.source);
  }
  EXPECT_EQ(SpokenText().SourceOf(0, 4), (std::pair<size_t, size_t>{0, 0}));
}

}  // namespace
}  // namespace tts_server
