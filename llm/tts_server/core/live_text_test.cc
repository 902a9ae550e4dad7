/*
 * Feeds texts to LiveText and compares the pieces that come out, with their byte offsets, against
 * what the cutting rules should give. The tests append text whole or in small chunks, drain the
 * ready pieces, then flush or close and drain the rest. Draining between the steps matters,
 * because it shows which pieces were ready before the end of the text was known. The last test
 * covers refusals and checks that a refused append leaves the text as it was.
 */
#include "llm/tts_server/core/live_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/tts_server/synthesis/sentence_splitter.h"

namespace tts_server {
namespace {

// The pieces handed out, as "offset:text".
std::vector<std::string> Drain(LiveText& live) {
  // Takes pieces until Next has none ready, so a second Drain returns only what became ready since
  // the first.
  std::vector<std::string> out;
  while (auto piece = live.Next()) out.push_back(std::to_string(piece->offset) + ":" + piece->text);
  return out;
}

TEST(LiveText, CutsAtSentencesClausesAndLongRunsOnceTheirMarkIsConfirmed) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> before_close;  // ready before the close
    std::vector<std::string> after_close;
  };
  // Offsets count bytes, and the whitespace between pieces belongs to neither. In the dash case
  // "One two three" fills bytes 0 to 12, the em dash bytes 14 to 16, and "four" starts at 18. In
  // the long run the twelfth word, "l", is confirmed by the space at 23, so "m" starts at 24; in
  // the unfinished one "lmn" has no whitespace after it and the count stays at eleven.
  const Case cases[] = {
      {"sentences", "Hello there. How are you? Fine", {"0:Hello there.", "13:How are you?"}, {"26:Fine"}},
      {"a mark still unconfirmed", "It costs 3.", {}, {"0:It costs 3."}},
      {"a number, not an end", "It costs 3.5 euros", {}, {"0:It costs 3.5 euros"}},
      {"a clause after three words", "One two three, four five", {"0:One two three,"}, {"15:four five"}},
      {"too short a clause", "Yes, four five six", {}, {"0:Yes, four five six"}},
      {"dashes",
       "One two three \xE2\x80\x94 four five six - seven",
       {"0:One two three \xE2\x80\x94", "18:four five six -"},
       {"34:seven"}},
      {"a newline", "Title\nBody", {"0:Title"}, {"6:Body"}},
      {"a long run", "a b c d e f g h i j k l m n", {"0:a b c d e f g h i j k l"}, {"24:m n"}},
      {"an unfinished word", "a b c d e f g h i j k lmn", {}, {"0:a b c d e f g h i j k lmn"}},
      {"blank", "  \n \n ", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveText live(1000);
    // An Error tests true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
    ASSERT_FALSE(live.Append(c.text));
    EXPECT_EQ(Drain(live), c.before_close);
    ASSERT_FALSE(live.Close());
    EXPECT_EQ(Drain(live), c.after_close);
    EXPECT_TRUE(live.finished());
  }
}

// However the text is split, even inside a character, the pieces are the
// same as when it comes whole.
TEST(LiveText, PiecesDoNotDependOnHowTheTextWasSplit) {
  // Gives five pieces: a clause of exactly three words up to the first comma, a sentence, a clause
  // up to the dash, a sentence, and "Ende", which only the close releases. The literal is broken
  // after \xBC because the "b" that follows would be read as another hex digit.
  const std::string text =
      "Caf\xC3\xA9 au lait, s'il vous pla\xC3\xAEt. Zw\xC3\xB6lf Boxk\xC3\xA4mpfer jagen Viktor \xE2\x80\x94 quer "
      "\xC3\xBC"
      "ber den Sylter Deich! Ende";
  LiveText whole(1000);
  ASSERT_FALSE(whole.Append(text));
  ASSERT_FALSE(whole.Close());
  const std::vector<std::string> expected = Drain(whole);
  ASSERT_EQ(expected.size(), 5u);
  // Chunks of one byte split every multi-byte character, so Append has to hold back incomplete
  // ones between calls.
  for (size_t size : {1, 2, 3, 7}) {
    SCOPED_TRACE("pieces of " + std::to_string(size) + " bytes");
    LiveText live(1000);
    std::vector<std::string> got;
    for (size_t at = 0; at < text.size(); at += size) {
      ASSERT_FALSE(live.Append(text.substr(at, size)));
      // Draining after each chunk makes the scan stop and resume at many places, which must not
      // change where the cuts fall.
      for (std::string& piece : Drain(live)) got.push_back(std::move(piece));
    }
    ASSERT_FALSE(live.Close());
    for (std::string& piece : Drain(live)) got.push_back(std::move(piece));
    EXPECT_EQ(got, expected);
  }
}

// No piece is longer than a whole text's sentence, whatever the text holds:
// one giant word, a run of long words, a long flush; sent whole or a few
// bytes at a time, the pieces are the same and together are the text.
TEST(LiveText, NoPieceIsLongerThanASentenceOfAWholeText) {
  std::string long_words;
  // Each word is 30 equal letters and a space, 31 bytes in all, so a piece's length shows whether
  // it ends at a word's end.
  for (int i = 0; i < 20; ++i) long_words += std::string(30, static_cast<char>('a' + i)) + " ";
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string text;
    bool flush;  // a flush, not a close, makes the rest ready
  };
  const Case cases[] = {
      {"one giant number", std::string(19990, '7'), false},
      {"long words without a mark", long_words, false},
      {"a word of two-byte characters", accented + " end", false},
      {"a long flush", std::string(1000, 'x'), true},
  };
  for (const Case& c : cases) {
    // Seven is odd, so chunks of that size also split the two-byte characters: the first chunk
    // ends after one byte of the fourth character.
    for (size_t size : {c.text.size(), size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(size) + " bytes");
      LiveText live(100000);
      std::vector<LiveText::Piece> pieces;
      auto drain = [&] {
        while (auto piece = live.Next()) pieces.push_back(std::move(*piece));
      };
      for (size_t at = 0; at < c.text.size(); at += size) {
        ASSERT_FALSE(live.Append(c.text.substr(at, size)));
        drain();
      }
      if (c.flush) {
        // A flush releases the rest without lifting the size limit, because the scan applies that
        // limit before it falls back to the flushed end.
        live.Flush();
      } else {
        ASSERT_FALSE(live.Close());
      }
      drain();
      std::string joined;
      size_t next = 0;
      for (const LiveText::Piece& piece : pieces) {
        EXPECT_LE(piece.text.size(), kMaxSentenceBytes);
        // Pieces come in order and never overlap; a gap between two of them is whitespace that was
        // trimmed.
        EXPECT_GE(piece.offset, next);
        EXPECT_EQ(c.text.substr(piece.offset, piece.text.size()), piece.text);
        // Cut only between characters.
        EXPECT_NE(static_cast<unsigned char>(piece.text[0]) & 0xC0, 0x80) << piece.offset;
        next = piece.offset + piece.text.size();
        joined += piece.text;
      }
      std::string expected = c.text;
      // Spaces are removed from both sides because trimming drops those between pieces and keeps
      // those inside. What remains must match byte for byte, so no letter is lost or repeated.
      std::erase(expected, ' ');
      std::erase(joined, ' ');
      EXPECT_EQ(joined, expected);
      // Long words are cut between them, not inside one.
      if (c.text == long_words) {
        // A piece of k whole words takes 31k - 1 bytes, which leaves 30 when divided by 31: two
        // words take 61. A piece that starts on a word but stops partway through a later one would
        // leave less.
        for (const LiveText::Piece& piece : pieces) EXPECT_EQ(piece.text.size() % 31, 30u) << piece.text;
      }
    }
  }
}

TEST(LiveText, FlushSpeaksWhatWasSentButNotAnIncompleteCharacter) {
  LiveText live(1000);
  ASSERT_FALSE(live.Append("So we"));
  EXPECT_TRUE(Drain(live).empty());
  live.Flush();
  EXPECT_EQ(Drain(live), std::vector<std::string>{"0:So we"});
  ASSERT_FALSE(live.Append(" go caf\xC3"));  // the last character's second byte is still to come
  live.Flush();
  // The flush stops at byte 12, before the lone \xC3. The next piece therefore starts there, with
  // the completed character, although this divides the word.
  EXPECT_EQ(Drain(live), std::vector<std::string>{"6:go caf"});
  ASSERT_FALSE(live.Append("\xA9 now"));
  ASSERT_FALSE(live.Close());
  EXPECT_EQ(Drain(live), std::vector<std::string>{"12:\xC3\xA9 now"});
}

TEST(LiveText, RefusesWhatIsNotUtf8OrHasANulOrIsTooLongAndKeepsTheTextBefore) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string error;
  };
  // The limit is 10 bytes in each case. In the surrogate case \xED announces three bytes, so the
  // first two are kept unjudged and the refusal comes with the third, at the character's first
  // byte. The NUL needs an explicit length of 4, since a plain literal would end at it. The last
  // case asks for 5 + 6 = 11 bytes.
  const Case cases[] = {
      {"a stray continuation byte", {"ab", "\x80"}, "the text is not valid UTF-8 (at byte 2)"},
      {"a character cut by another", {"a\xC3", "b"}, "the text is not valid UTF-8 (at byte 1)"},
      {"an overlong form", {"\xC0\xAF"}, "the text is not valid UTF-8 (at byte 0)"},
      {"a surrogate", {"x\xED\xA0", "\x80"}, "the text is not valid UTF-8 (at byte 1)"},
      {"a NUL in a later piece", {"Hello", std::string("\0you", 4)}, "the text holds a NUL character (at byte 5)"},
      {"past the bound", {"12345", "678901"}, "the text is longer than 10 bytes, the most a call may send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveText live(10);
    tts::Error err;
    std::string kept;
    for (const std::string& piece : c.pieces) {
      // Copied before each append, so it holds the text as it stood just before the refused piece.
      kept = live.text();
      if ((err = live.Append(piece))) break;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.code(), tts::StatusCode::kInvalidArgument);
    EXPECT_EQ(err.reason(), c.error);
    EXPECT_EQ(live.text(), kept);
  }
  LiveText cut(10);
  // \xE2 announces three bytes and two are here, so Append accepts them and only Close can tell
  // that the third will not come.
  ASSERT_FALSE(cut.Append("ab\xE2\x80"));
  const tts::Error ends_inside = cut.Close();
  EXPECT_EQ(ends_inside.reason(), "the text ends inside a UTF-8 character (at byte 2)");
  LiveText closed(10);
  ASSERT_FALSE(closed.Close());
  EXPECT_EQ(closed.Append("late").reason(), "text was sent after the end of the text");
}

}  // namespace
}  // namespace tts_server
