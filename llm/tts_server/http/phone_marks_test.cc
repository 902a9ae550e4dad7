#include "llm/tts_server/http/phone_marks.h"

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tts_server::http {
namespace {

// "w<N>" for a word's mark, the name for one of SSML.
std::vector<std::string> Names(const std::vector<PhoneMarks::Due>& due) {
  std::vector<std::string> names;
  for (const PhoneMarks::Due& mark : due) {
    names.push_back(mark.word ? "w" + std::to_string(*mark.word) : mark.ssml_name);
  }
  return names;
}

// Marks come due in the order added, once the frames hold their audio; one
// added later waits behind one not due yet; a clear drops the rest.
TEST(PhoneMarks, HandsOutMarksOnceTheFramesHoldTheirAudio) {
  PhoneMarks marks;
  marks.AddWord(/*end_byte=*/100, /*text_end=*/5);
  marks.AddWord(250, 11);
  marks.AddSsmlMark("chorus", 250);
  marks.AddWord(400, 17);
  marks.AddSsmlMark("early", 300);  // behind the word ending at 400

  EXPECT_EQ(Names(marks.TakeDue(99)), std::vector<std::string>{});
  EXPECT_EQ(Names(marks.TakeDue(160)), std::vector<std::string>{"w0"});
  EXPECT_EQ(Names(marks.TakeDue(320)), (std::vector<std::string>{"w1", "chorus"}));
  EXPECT_EQ(Names(marks.TakeDue(480)), (std::vector<std::string>{"w2", "early"}));
  EXPECT_EQ(Names(marks.TakeDue(std::numeric_limits<size_t>::max())), std::vector<std::string>{});

  PhoneMarks cleared;
  cleared.AddWord(100, 5);
  cleared.AddWord(250, 11);
  cleared.DropPending();
  EXPECT_EQ(Names(cleared.TakeDue(std::numeric_limits<size_t>::max())), std::vector<std::string>{});
}

// What the echoes say was heard: only marks written count, the highest
// wins whatever the order, and the text ends are the words' own.
TEST(PhoneMarks, HeardIsTheHighestEchoOfAMarkWritten) {
  struct Case {
    const char* name;
    size_t written;  // word marks written, of the three words
    std::vector<std::string> echoes;
    std::vector<bool> counted;
    size_t heard_text_end;
    bool heard_all;
  };
  const Case cases[] = {
      {"no echo yet", 3, {}, {}, 0, false},
      {"in order", 3, {"w0", "w1"}, {true, true}, 11, false},
      {"all of them", 3, {"w0", "w1", "w2"}, {true, true, true}, 17, true},
      {"out of order: the highest counts", 3, {"w2", "w0"}, {true, true}, 17, true},
      {"a mark not written yet", 1, {"w1"}, {false}, 0, false},
      {"names not of a word", 3, {"chorus", "w", "w-1", "x2", ""}, {false, false, false, false, false}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneMarks marks;
    marks.AddWord(100, 5);
    marks.AddWord(250, 11);
    marks.AddWord(400, 17);
    for (size_t word = 0; word < c.written; ++word) marks.Sent(word);
    std::vector<bool> counted;
    for (const std::string& echo : c.echoes) counted.push_back(marks.Echoed(echo));
    EXPECT_EQ(counted, c.counted);
    EXPECT_EQ(marks.heard_text_end(), c.heard_text_end);
    EXPECT_EQ(marks.HeardAll(), c.heard_all);
    const size_t text_ends[] = {0, 5, 11, 17};  // after 0, 1, 2 or 3 words written
    EXPECT_EQ(marks.sent_text_end(), text_ends[c.written]);
  }

  PhoneMarks silent;  // a call that spoke no word has nothing to wait for
  EXPECT_TRUE(silent.HeardAll());
  EXPECT_EQ(silent.heard_text_end(), 0u);
}

}  // namespace
}  // namespace tts_server::http
