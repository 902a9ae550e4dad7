#include "llm/tts_server/synthesis/flite_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "llm/tts_server/synthesis/sentence_splitter.h"
#include "llm/tts_server/testing/engine_test_support.h"
#include "llm/tts_server/testing/sanitizers.h"

namespace tts_server {
namespace {

using testing_support::Capture;
using testing_support::kSpeechRms;
using testing_support::Peak;
using testing_support::Repeat;
using testing_support::Rms;
using testing_support::Speak;

constexpr std::string_view kSentence = "The birch canoe slid on the smooth planks.";
constexpr std::string_view kThreeSentences =
    "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background. "
    "It is easy to tell the depth of a well.";

double Seconds(const Capture& c) { return c.samples.size() / double{FliteEngine::kSampleRate}; }

TEST(FliteEngine, EveryVoiceSpeaks) {
  FliteEngine engine;
  std::vector<std::vector<float>> outputs;
  for (const std::string voice : {"rms", "slt", "awb", "kal16"}) {
    tts::Result<int> rate = engine.SampleRate(voice);
    ASSERT_TRUE(rate.ok()) << voice << ": " << rate.error().text();
    EXPECT_EQ(rate.value(), 16000);
    const Capture c = Speak(engine, voice, kSentence);
    ASSERT_FALSE(c.error) << voice << ": " << c.error.text();
    EXPECT_GT(Seconds(c), 1.5) << voice;
    EXPECT_LT(Seconds(c), 5.0) << voice;
    EXPECT_GT(Rms(c.samples), kSpeechRms) << voice;
    EXPECT_LE(Peak(c.samples), 1.0f) << voice;
    EXPECT_GT(c.pieces, 10) << voice << ": samples should stream in pieces";
    for (const std::vector<float>& other : outputs) EXPECT_NE(c.samples, other) << voice;
    outputs.push_back(c.samples);
  }
}

TEST(FliteEngine, DurationFollowsTextAndRate) {
  FliteEngine engine;
  const Capture one = Speak(engine, "rms", kSentence);
  const Capture three = Speak(engine, "rms", kThreeSentences);
  const Capture fast = Speak(engine, "rms", kSentence, 2.0);
  const Capture slow = Speak(engine, "rms", kSentence, 0.5);
  for (const Capture* c : {&one, &three, &fast, &slow}) {
    ASSERT_FALSE(c->error) << c->error.text();
    EXPECT_GT(Rms(c->samples), kSpeechRms);
  }
  EXPECT_GT(Seconds(three), 2.2 * Seconds(one));
  EXPECT_LT(Seconds(fast), 0.6 * Seconds(one));
  EXPECT_GT(Seconds(slow), 1.7 * Seconds(one));
}

// At rate 1 every voice keeps its own pace, as flite itself speaks it (kal16
// stretches its durations), and other rates scale that pace.
TEST(FliteEngine, RateScalesTheVoicesOwnPace) {
  FliteEngine engine;
  for (const std::string voice : {"rms", "slt", "awb", "kal16"}) {
    const std::optional<double> reference =
        testing_support::ReferenceSeconds("flite", {"-voice", voice, "-t", std::string(kSentence)}, "-o");
    if (!reference) GTEST_SKIP() << "the flite program is not installed (Debian package flite)";
    const Capture own_pace = Speak(engine, voice, kSentence);
    ASSERT_FALSE(own_pace.error) << voice << ": " << own_pace.error.text();
    EXPECT_NEAR(Seconds(own_pace), *reference, 0.01 * *reference) << voice;
    const Capture fast = Speak(engine, voice, kSentence, 2.0);
    ASSERT_FALSE(fast.error) << voice << ": " << fast.error.text();
    EXPECT_NEAR(Seconds(fast), *reference / 2, 0.15 * *reference / 2) << voice;
  }
}

TEST(FliteEngine, StopsSoonAfterTheCallbackAsks) {
  TTS_SKIP_UNDER_THREAD_SANITIZER("it bounds the time to stop a synthesis (1 s)");
  FliteEngine engine;
  const Capture before = Speak(engine, "slt", kSentence);
  ASSERT_FALSE(before.error) << before.error.text();
  // About twelve minutes of speech.
  const std::string long_text = Repeat(kThreeSentences, 120);

  const struct {
    const char* what;
    long stop_after_samples;
  } cases[] = {{"in the first sentence", 0}, {"a few sentences in", 12 * 16000}};
  for (const auto& c : cases) {
    const Capture stopped = Speak(engine, "slt", long_text, 1.0, c.stop_after_samples);
    EXPECT_TRUE(stopped.error.Is(Cancelled())) << c.what << ": " << stopped.error.text();
    EXPECT_EQ(stopped.pieces_after_stop, 0) << c.what;
    // At most one piece (~20 ms) beyond the stop point.
    EXPECT_LT(static_cast<long>(stopped.samples.size()), c.stop_after_samples + 16000 / 10) << c.what;
    EXPECT_LT(stopped.seconds_total, 1.0) << c.what;
  }
  // A stop leaves nothing behind: the next synthesis is whole and alike (not
  // equal: flite's voices excite unvoiced sounds with random noise).
  const Capture after = Speak(engine, "slt", kSentence);
  ASSERT_FALSE(after.error) << after.error.text();
  EXPECT_EQ(after.samples.size(), before.samples.size());
  EXPECT_NEAR(Rms(after.samples), Rms(before.samples), 0.05 * Rms(before.samples));
}

TEST(FliteEngine, FirstSamplesOfALongTextComeQuickly) {
  FliteEngine engine;
  // 10,000 characters with no sentence end: only the length cap splits it.
  std::string text;
  while (text.size() < 10000) text += "the quick brown fox jumps over the lazy dog, ";
  const Capture whole = Speak(engine, "rms", text, 1.0, 0);
  EXPECT_TRUE(whole.error.Is(Cancelled())) << whole.error.text();
  // Passed whole, flite would analyse all of it first: some fifty times as
  // long as the first piece alone.
  const Capture start = Speak(engine, "rms", text.substr(0, kMaxSentenceBytes), 1.0, 0);
  EXPECT_TRUE(start.error.Is(Cancelled())) << start.error.text();
  EXPECT_LT(whole.seconds_to_first_piece, 3 * start.seconds_to_first_piece + 0.05)
      << "first piece of the short text after " << start.seconds_to_first_piece << " s";
}

TEST(FliteEngine, RejectsUnknownVoicesAndUnusableRates) {
  FliteEngine engine;
  const struct {
    std::string voice;
    double rate;
    std::string error;
  } cases[] = {
      {"nobody", 1.0, "flite: unknown voice \"nobody\""},
      {"", 1.0, "flite: unknown voice \"\""},
      {"es+f3", 1.0, "flite: unknown voice \"es+f3\""},
      {"rms", 0.0, "invalid speaking rate 0: it must be a positive number"},
      {"rms", -1.0, "invalid speaking rate -1: it must be a positive number"},
      {"rms", std::numeric_limits<double>::infinity(), "invalid speaking rate +Inf: it must be a positive number"},
      {"rms", std::numeric_limits<double>::quiet_NaN(), "invalid speaking rate NaN: it must be a positive number"},
  };
  for (const auto& c : cases) {
    const Capture captured = Speak(engine, c.voice, kSentence, c.rate);
    EXPECT_EQ(captured.error.text(), c.error);
    EXPECT_EQ(captured.pieces, 0);
  }
  EXPECT_EQ(engine.SampleRate("nobody").error().text(), "flite: unknown voice \"nobody\"");
}

TEST(FliteEngine, BlankTextGivesNoSamples) {
  FliteEngine engine;
  for (const char* text : {"", " \n\t "}) {
    const Capture c = Speak(engine, "awb", text);
    EXPECT_FALSE(c.error) << c.error.text();
    EXPECT_EQ(c.pieces, 0);
  }
}

// A mark is a token as written, without the punctuation around it: one for a
// token flite speaks as several words ("42", "Dr.", "$30"), none for a dash
// it does not speak; offsets count in bytes ("café") across the sentences
// the text is split into. The cepstral (rms) and the diphone voice (kal16,
// which clips a closing pause) alike.
TEST(FliteEngine, WordMarksPointAtTheirTokensBeforeTheirAudio) {
  FliteEngine engine;
  const struct {
    std::string_view text;
    std::vector<std::string> words;
  } cases[] = {
      {kSentence, {"The", "birch", "canoe", "slid", "on", "the", "smooth", "planks"}},
      {"Dr. Smith owes \"42\" dollars, café!", {"Dr", "Smith", "owes", "42", "dollars", "café"}},
      {"It is 5% of $30 -- or (roughly) so.", {"It", "is", "5%", "of", "$30", "or", "roughly", "so"}},
      {"one - two — three", {"one", "two", "three"}},
      {"  l'homme\n\naujourd'hui  ", {"l'homme", "aujourd'hui"}},
  };
  for (const std::string voice : {"rms", "kal16"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(voice);
      testing_support::ExpectWords(c.text, testing_support::SpeakWithWords(engine, voice, c.text), c.words);
    }
  }
}

// The marks' audio is the words': each word sounds, and the pauses flite
// makes at commas and stops fall between marks.
TEST(FliteEngine, PausesFallBetweenWordMarks) {
  FliteEngine engine;
  constexpr std::string_view kText = "Hello, world. Yes, we can; it ends.";
  for (const std::string voice : {"rms", "slt", "awb", "kal16"}) {
    SCOPED_TRACE(voice);
    const Capture c = testing_support::SpeakWithWords(engine, voice, kText);
    testing_support::ExpectWords(kText, c, {"Hello", "world", "Yes", "we", "can", "it", "ends"});
    testing_support::ExpectPausesBetweenWords(c, FliteEngine::kSampleRate, {0, 1, 2, 4});
    // Faster speech, earlier words.
    const Capture fast = testing_support::SpeakWithWords(engine, voice, kText, 2.0);
    ASSERT_EQ(fast.words.size(), c.words.size());
    EXPECT_NEAR(static_cast<double>(fast.words.back().first_sample), c.words.back().first_sample / 2.0,
                0.15 * c.words.back().first_sample);
  }
}

TEST(FliteEngine, SynthesesTakeTurns) {
  FliteEngine engine;
  testing_support::ExpectSynthesesTakeTurns(engine, "rms", kSentence);
}

// flite is not reentrant; the engine's lock must make concurrent calls safe
// and leave each one's audio as it would be alone. (Only alike, not equal:
// flite's voices excite unvoiced sounds with random noise.)
TEST(FliteEngine, ConcurrentSynthesesMatchSequentialOnes) {
  FliteEngine engine;
  const std::vector<testing_support::Job> jobs = {
      {"rms", kThreeSentences}, {"slt", kSentence}, {"awb", kThreeSentences}};
  const auto [alone, together] = testing_support::SpeakAloneAndTogether(engine, jobs);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_FALSE(together[i].error) << together[i].error.text();
    EXPECT_EQ(together[i].samples.size(), alone[i].samples.size()) << jobs[i].first;
    EXPECT_NEAR(Rms(together[i].samples), Rms(alone[i].samples), 0.05 * Rms(alone[i].samples)) << jobs[i].first;
  }
}

}  // namespace
}  // namespace tts_server
