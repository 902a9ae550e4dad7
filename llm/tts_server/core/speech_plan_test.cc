/*
 * Checks the planner by flattening each plan into one readable line and comparing it with a table
 * of expected lines or refusal messages. While flattening, `Describe` also checks what the line
 * cannot show: that reported pieces and mark entries agree, and that offsets lead to the right
 * text. A second test follows spoken words back to the bytes of the SSML they came from. No
 * synthesis runs; the plans are only inspected.
 */
#include "llm/tts_server/core/speech_plan.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace tts_server {
namespace {

// A plan as one line: its pieces, "|" between them: a text in quotes, a
// pause, or a point of no audio; the marks reached where it begins in
// brackets, a voice or rate of its own after it.
std::string Describe(const SpeechPlan& plan) {
  std::ostringstream out;
  for (size_t i = 0; i < plan.pieces.size(); ++i) {
    const SynthesisPool::Piece& piece = plan.pieces[i];
    if (i > 0) out << " | ";
    // Marks are keyed by piece index, so they are looked up with `i` and printed ahead of the
    // piece they precede.
    if (auto marks = plan.marks.find(i); marks != plan.marks.end()) {
      out << '[';
      for (size_t m = 0; m < marks->second.size(); ++m) out << (m > 0 ? " " : "") << marks->second[m];
      out << "] ";
    }
    // The order of these tests matters: a pause has no words either, so its length is checked
    // first. An empty piece then prints as a point if it is reported, and as "" if it is not.
    if (piece.pause_seconds > 0) {
      out << "pause " << piece.pause_seconds * 1000 << "ms";
    } else if (piece.reported && piece.text.empty()) {
      out << "point";
    } else {
      out << '"' << piece.text << '"';
    }
    if (!piece.voice.empty()) out << " voice=" << piece.voice;
    // Rates of 0 and 1 are left out, which keeps the expected lines short.
    if (piece.rate > 0 && piece.rate != 1) out << " rate=" << piece.rate;
    // The flag and the map must agree both ways: a reported piece has marks, and a piece with
    // marks is reported.
    EXPECT_EQ(piece.reported, plan.marks.count(i) == 1) << "piece " << i;
    if (piece.pause_seconds <= 0 && !piece.text.empty()) {
      // Fails if an offset is relative to its own segment instead of the whole spoken text, as
      // "world." after "Hello" would show.
      EXPECT_EQ(plan.spoken.text().substr(piece.offset, piece.text.size()), piece.text) << "piece " << i;
    }
  }
  return out.str();
}

TEST(PlanSpeech, SpeaksSsmlAsItsElementsSay) {
  const auto lexicon = Lexicon::Parse("colonel = kernel\n", "t.lex");
  ASSERT_TRUE(lexicon.ok()) << lexicon.error().text();
  // A refusal shares the column with the plans, so a row that succeeds where it should fail, or
  // the reverse, still mismatches.
  const struct {
    const char* text;
    const char* voice;
    double rate;
    const char* plan;  // or the refusal
  } cases[] = {
      {R"(<speak>Hello <break time="300ms"/> world.</speak>)", "bm_george", 1, R"("Hello" | pause 300ms | "world.")"},
      {R"(<speak><mark name="a"/>One. <mark name="b"/><prosody rate="50%">slow</prosody><mark name="end"/></speak>)",
       "", 1, R"([a] "One." | [b] "slow" rate=0.5 | [end] point)"},
      {R"(<speak><prosody rate="x-fast">quick</prosody></speak>)", "", 3, R"("quick" rate=4)"},
      {R"(<speak>Hello <lang xml:lang="fr-FR">mon ami</lang> and <lang xml:lang="en-US">you</lang>.</speak>)",
       "bm_george", 1, R"("Hello" | "mon ami" voice=fm_george | "and" | "you" voice=am_george | ".")"},
      {R"(<speak><lang xml:lang="en">same</lang></speak>)", "bf_emma", 1, R"("same")"},
      {R"(<speak><say-as interpret-as="characters">NASA</say-as> and the colonel</speak>)", "", 1,
       R"("N A S A and the kernel")"},
      {R"(<speak><mark name="only"/></speak>)", "", 1, R"("" | [only] point)"},
      {R"(<speak><break time="1s"/><mark name="x"/></speak>)", "", 1, R"(pause 1000ms | [x] point)"},
      {R"(<speak>say <phoneme ph="təˈmeɪtoʊ">tomato</phoneme></speak>)", "", 1,
       "SSML: <phoneme> at line 1, column 12 is not supported: the engines take no phonemes"},
      {"<speak>\n  <lang xml:lang=\"de\">Guten Tag</lang></speak>", "", 1,
       R"(SSML: no voice speaks xml:lang="de" (the text at line 2, column 23))"},
      {R"(<speak><audio src="x.wav"/></speak>)", "", 1, "SSML: unsupported element <audio> at line 1, column 8"},
      {"**Plain** text, colonel.", "", 1, R"("Plain text, kernel.")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The mode matters only for the plain-text row, where the asterisks are dropped; the lexicon
    // turns "colonel" into "kernel" in both SSML and plain text.
    const tts::Result<SpeechPlan> plan = PlanSpeech(c.text, c.voice, c.rate, Normalization::kAuto, lexicon->get());
    if (!plan.ok()) {
      EXPECT_EQ(plan.error().code(), tts::StatusCode::kInvalidArgument);
      EXPECT_EQ(plan.error().reason(), c.plan);
      continue;
    }
    EXPECT_EQ(Describe(*plan), c.plan);
  }
}

// The words of SSML point into the SSML as sent: a word at its own bytes, a
// reading at what it stands for.
TEST(PlanSpeech, MapsSsmlWordsBackToTheirBytes) {
  const std::string ssml =
      R"(<speak>Hello <break time="300ms"/> <sub alias="World Health Organization">WHO</sub>.</speak>)";
  // With no lexicon, the parsed text reaches the plan without replacements, so the alias is the
  // only reading that differs from its source.
  const tts::Result<SpeechPlan> plan = PlanSpeech(ssml, "", 1, Normalization::kOff, nullptr);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  const std::string& spoken = plan->spoken.text();
  const struct {
    const char* spoken_word;
    const char* source;
  } words[] = {{"Hello", "Hello"}, {"Health", "WHO"}, {"Organization", "WHO"}};
  for (const auto& w : words) {
    SCOPED_TRACE(w.spoken_word);
    const size_t at = spoken.find(w.spoken_word);
    // Stops the test here, since a missing word would leave `at` at npos and the lookup below
    // without meaning.
    ASSERT_NE(at, std::string::npos) << spoken;
    const auto [begin, end] = plan->spoken.SourceOf(at, at + std::string(w.spoken_word).size());
    // "Health" also occurs in the alias attribute, so getting "WHO" shows that the word maps to
    // the element's content, and that one word of a reading maps to all it stands for.
    EXPECT_EQ(ssml.substr(begin, end - begin), w.source);
  }
}

}  // namespace
}  // namespace tts_server
