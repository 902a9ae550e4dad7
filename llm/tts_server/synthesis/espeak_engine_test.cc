/*
 * Runs EspeakEngine against the real espeak-ng and judges it by what reaches the callbacks. The
 * tests speak short texts through shared helpers that return a Capture holding the samples, word
 * marks, piece counts and error, then compare durations, loudness, marks and error texts. Since
 * espeak-ng carries state from one synthesis to the next, runs meant to be alike are compared
 * within tolerances, not sample by sample. Its initialisation is also shared by the whole process,
 * so the test that needs it to fail runs in a child process.
 */
#include "llm/tts_server/synthesis/espeak_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "llm/tts_server/testing/engine_test_support.h"

namespace tts_server {
namespace {

using testing_support::Capture;
using testing_support::kSpeechRms;
using testing_support::Peak;
using testing_support::Repeat;
using testing_support::Rms;
using testing_support::Speak;

// Turns sample counts into seconds throughout these tests. It holds for espeak-ng's usual data,
// and LanguagesSpeak checks it against what SampleRate reports.
constexpr int kEspeakRate = 22050;
constexpr std::string_view kSpanish = "El veloz murciélago hindú comía feliz cardillo y kiwi.";
constexpr std::string_view kFrench = "Portez ce vieux whisky au juge blond qui fume.";

// Length of the audio itself, not the time taken to make it. Dividing by a double keeps fractions:
// 11025 samples give 0.5.
double Seconds(const Capture& c) { return c.samples.size() / double{kEspeakRate}; }

TEST(EspeakEngine, LanguagesSpeak) {
  EspeakEngine engine;
  const struct {
    std::string voice;
    std::string_view text;
  } cases[] = {
      {"es", kSpanish},
      {"es+f3", kSpanish},
      {"fr", kFrench},
      {"fr+m7", kFrench},
      {"it", "Quel vituperabile xenofobo zelante assaggia il whisky ed esclama alleluja."},
      {"pt-br", "Um pequeno jabuti xereta viu dez cegonhas felizes."},
      {"hi", "ऋषियों को सताने वाले दुष्ट राक्षसों के राजा रावण का सर्वनाश करने वाले विष्णुवतार भगवान श्रीराम।"},
      {"ja", "いろはにほへと ちりぬるを わかよたれそ つねならむ"},
      {"cmn", "天地玄黄，宇宙洪荒。日月盈昃，辰宿列张。"},
  };
  for (const auto& c : cases) {
    tts::Result<int> rate = engine.SampleRate(c.voice);
    // ASSERT rather than EXPECT: value() on the next line needs a result that holds one.
    ASSERT_TRUE(rate.ok()) << c.voice << ": " << rate.error().text();
    EXPECT_EQ(rate.value(), kEspeakRate);
    const Capture captured = Speak(engine, c.voice, c.text);
    ASSERT_FALSE(captured.error) << c.voice << ": " << captured.error.text();
    // The bounds are wide because the texts and languages differ in length; they catch speech that
    // is cut short or runs on, while the loudness check below catches silence of a plausible
    // length.
    EXPECT_GT(Seconds(captured), 1.5) << c.voice;
    EXPECT_LT(Seconds(captured), 15.0) << c.voice;
    EXPECT_GT(Rms(captured.samples), kSpeechRms) << c.voice;
    EXPECT_LE(Peak(captured.samples), 1.0f) << c.voice;
  }
}

TEST(EspeakEngine, VariantsChangeTheVoice) {
  EspeakEngine engine;
  std::vector<std::vector<float>> outputs;
  for (const std::string voice : {"es", "es+m1", "es+m3", "es+f1", "es+f3"}) {
    const Capture c = Speak(engine, voice, kSpanish);
    ASSERT_FALSE(c.error) << voice << ": " << c.error.text();
    // Compares each voice with all those before it, so five voices make ten comparisons and no two
    // may give the same samples.
    for (const std::vector<float>& other : outputs) EXPECT_NE(c.samples, other) << voice;
    outputs.push_back(c.samples);
  }
}

// A mark is a word as written, without the punctuation around it, found from
// espeak-ng's character positions: one for a token it speaks as several
// words ("42" as "forty two"), byte offsets for multi-byte characters
// ("café", a word a character in Chinese), a mark for a spoken symbol of
// its own ("%", "$"), and the word after a dash where espeak-ng puts it on
// the dash.
TEST(EspeakEngine, WordMarksPointAtTheirWordsBeforeTheirAudio) {
  EspeakEngine engine;
  const struct {
    std::string voice;
    std::string_view text;
    std::vector<std::string> words;
  } cases[] = {
      {"en", "Dr. Smith owes \"42\" dollars, café!", {"Dr", "Smith", "owes", "42", "dollars", "café"}},
      {"en", "It is 5% of $30 -- or (roughly) so.", {"It", "is", "5", "%", "of", "$", "30", "or", "roughly", "so"}},
      {"en", "one - two — three -- four", {"one", "two", "three", "four"}},
      {"en", "  1234 well-known\n\nthings  ", {"1234", "well-known", "things"}},
      {"fr", "L'homme aujourd'hui, café.", {"L'homme", "aujourd'hui", "café"}},
      {"es", "¿Qué pasó? ¡Nada!", {"Qué", "pasó", "Nada"}},
      {"cmn", "你好世界。我们走吧", {"你", "好", "世", "界", "我", "们", "走", "吧"}},
  };
  for (const auto& c : cases) {
    // ExpectWords reports failures from shared code, so the trace is what tells which voice was
    // being spoken.
    SCOPED_TRACE(c.voice);
    testing_support::ExpectWords(c.text, testing_support::SpeakWithWords(engine, c.voice, c.text), c.words);
  }
}

// espeak-ng tells only where words start: a word's mark still ends at its
// last sound, so each word sounds and the pauses at commas and stops fall
// between marks.
TEST(EspeakEngine, PausesFallBetweenWordMarks) {
  EspeakEngine engine;
  constexpr std::string_view kText = "Hello, world. Yes, we can; it ends.";
  for (const std::string voice : {"en", "en+f3"}) {
    SCOPED_TRACE(voice);
    const Capture c = testing_support::SpeakWithWords(engine, voice, kText);
    testing_support::ExpectWords(kText, c, {"Hello", "world", "Yes", "we", "can", "it", "ends"});
    // The numbers are indices of words followed by punctuation: "Hello," is 0, "world." 1, "Yes,"
    // 2 and "can;" 4. "we" and "it" run straight into the next word, and "ends" has no next word,
    // so its pause is checked against the end of the audio instead, which must come more than 2205
    // samples (0.1 s) later.
    testing_support::ExpectPausesBetweenWords(c, kEspeakRate, {0, 1, 2, 4});
    // The closing pause follows the last word.
    EXPECT_LT(c.words.back().end_sample + kEspeakRate / 10, c.samples.size());
  }
}

TEST(EspeakEngine, DurationFollowsTextAndRate) {
  EspeakEngine engine;
  const std::string three = Repeat(kFrench, 3);
  const Capture one = Speak(engine, "fr", kFrench);
  ASSERT_FALSE(one.error) << one.error.text();
  // Asks for 2.5 times rather than 3, which leaves room for pauses that differ where the copies
  // join.
  EXPECT_GT(Seconds(Speak(engine, "fr", three)), 2.5 * Seconds(one));

  // Duration should go as 1 / rate, and each range surrounds that: 0.5 for rate 2, 2 for rate 0.5,
  // about 0.67 for rate 1.5. These rates mean 350, 87.5 and 262.5 words a minute, all within
  // 80..450, so clamping plays no part here.
  const struct {
    double rate;
    double min_ratio;  // duration relative to rate 1
    double max_ratio;
  } cases[] = {
      {2.0, 0.3, 0.65},
      {0.5, 1.5, 2.5},
      {1.5, 0.55, 0.85},
  };
  for (const auto& c : cases) {
    const Capture captured = Speak(engine, "fr", kFrench, c.rate);
    ASSERT_FALSE(captured.error) << captured.error.text();
    EXPECT_GT(Rms(captured.samples), kSpeechRms);
    EXPECT_GT(Seconds(captured), c.min_ratio * Seconds(one)) << "rate " << c.rate;
    EXPECT_LT(Seconds(captured), c.max_ratio * Seconds(one)) << "rate " << c.rate;
  }
  // Beyond what espeak-ng accepts, rates clamp to its 80..450 words a minute.
  // (Lengths vary by a few samples: espeak-ng carries some state from one
  // synthesis to the next.)
  const double fastest = Seconds(Speak(engine, "fr", kFrench, 450.0 / 175));
  const double slowest = Seconds(Speak(engine, "fr", kFrench, 80.0 / 175));
  // Rate 10 would be 1750 words a minute and 0.01 would be 1.75, so they must last as long as the
  // rates that give exactly 450 and 80.
  EXPECT_NEAR(Seconds(Speak(engine, "fr", kFrench, 10.0)), fastest, 0.02 * fastest);
  EXPECT_NEAR(Seconds(Speak(engine, "fr", kFrench, 0.01)), slowest, 0.02 * slowest);
}

// At rate 1 a voice speaks at espeak-ng's own default pace, as its program
// speaks it.
TEST(EspeakEngine, RateOneIsTheEnginesOwnPace) {
  EspeakEngine engine;
  for (const std::string voice : {"fr", "es+f2"}) {
    const std::optional<double> reference =
        testing_support::ReferenceSeconds("espeak-ng", {"-v", voice, std::string(kFrench)}, "-w");
    // Skipping returns from the whole test, so without the program neither voice is compared.
    if (!reference) GTEST_SKIP() << "the espeak-ng program is not installed (Debian package espeak-ng)";
    const Capture own_pace = Speak(engine, voice, kFrench);
    ASSERT_FALSE(own_pace.error) << voice << ": " << own_pace.error.text();
    EXPECT_NEAR(Seconds(own_pace), *reference, 0.01 * *reference) << voice;
  }
}

TEST(EspeakEngine, StopsSoonAfterTheCallbackAsks) {
  EspeakEngine engine;
  const Capture before = Speak(engine, "es", kSpanish);
  ASSERT_FALSE(before.error) << before.error.text();
  const std::string long_text = Repeat(kSpanish, 100);  // about seven minutes
  // The uninterrupted run is the yardstick for how long the stopped ones may take.
  const Capture full = Speak(engine, "es", long_text);
  ASSERT_FALSE(full.error) << full.error.text();

  const struct {
    const char* what;
    long stop_after_samples;
  } cases[] = {{"at the first piece", 0}, {"ten seconds in", 10 * kEspeakRate}};
  for (const auto& c : cases) {
    const Capture stopped = Speak(engine, "es", long_text, 1.0, c.stop_after_samples);
    // A stop asked for by the callback is reported as Cancelled, so a caller can tell it from a
    // synthesis that finished.
    EXPECT_TRUE(stopped.error.Is(Cancelled())) << c.what << ": " << stopped.error.text();
    EXPECT_EQ(stopped.pieces_after_stop, 0) << c.what;
    // Allows 4410 samples (0.2 s) past the request, about four pieces of 50 ms. For the second
    // case the limit is 220500 + 4410 = 224910.
    EXPECT_LT(static_cast<long>(stopped.samples.size()), c.stop_after_samples + kEspeakRate / 5) << c.what;
    // Few samples alone would not show that espeak-ng itself stopped, as it could work through the
    // rest of the text unheard; the time spent would.
    EXPECT_LT(stopped.seconds_total, 0.2 * full.seconds_total) << c.what;
  }
  // A stop leaves nothing behind: the next synthesis is whole and alike (not
  // equal: espeak-ng carries some state from one synthesis to the next).
  const Capture after = Speak(engine, "es", kSpanish);
  ASSERT_FALSE(after.error) << after.error.text();
  EXPECT_NEAR(Seconds(after), Seconds(before), 0.02 * Seconds(before));
  EXPECT_NEAR(Rms(after.samples), Rms(before.samples), 0.1 * Rms(before.samples));
}

// Each case has one fault only, either the voice or the rate, so the expected text does not depend
// on which is checked first. A "+" with nothing after it counts as an unknown variant, not as the
// plain voice.
TEST(EspeakEngine, RejectsUnknownVoicesAndUnusableRates) {
  EspeakEngine engine;
  const struct {
    std::string voice;
    double rate;
    std::string error;
  } cases[] = {
      {"xx", 1.0, "espeak-ng: cannot select the voice \"xx\": The specified espeak-ng voice does not exist"},
      {"es+nobody", 1.0, "espeak-ng: unknown voice variant in \"es+nobody\""},
      {"es+", 1.0, "espeak-ng: unknown voice variant in \"es+\""},
      {"es", 0.0, "invalid speaking rate 0: it must be a positive number"},
      {"es", -2.5, "invalid speaking rate -2.5: it must be a positive number"},
  };
  for (const auto& c : cases) {
    const Capture captured = Speak(engine, c.voice, kSpanish, c.rate);
    EXPECT_EQ(captured.error.text(), c.error);
    // The error must come before any audio: a caller never gets samples from a request that is
    // refused.
    EXPECT_EQ(captured.pieces, 0);
  }
  EXPECT_FALSE(engine.SampleRate("es+nobody").ok());
  EXPECT_FALSE(engine.SampleRate("xx").ok());
}

// Text with nothing to speak is a success without a callback, not an error.
TEST(EspeakEngine, BlankTextGivesNoSamples) {
  EspeakEngine engine;
  for (const char* text : {"", " \n\t "}) {
    const Capture c = Speak(engine, "it", text);
    EXPECT_FALSE(c.error) << c.error.text();
    EXPECT_EQ(c.pieces, 0);
  }
}

// The lock is held for a whole synthesis, so a second one waits for the first to end, unlike
// FliteEngine's turns by sentence.
TEST(EspeakEngine, SynthesesTakeTurns) {
  EspeakEngine engine;
  testing_support::ExpectSynthesesTakeTurns(engine, "es", kSpanish);
}

TEST(EspeakEngine, ConcurrentSynthesesMatchSequentialOnes) {
  EspeakEngine engine;
  // Neighbouring jobs differ in language and variant, so a voice setting leaking from one
  // synthesis into another would tend to show as a changed length or loudness.
  const std::vector<testing_support::Job> jobs = {
      {"es+f2", kSpanish}, {"fr", kFrench}, {"es+m5", kSpanish}, {"fr+f4", kFrench}};
  const auto [alone, together] = testing_support::SpeakAloneAndTogether(engine, jobs, /*rate=*/1.3, /*rounds=*/5);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_FALSE(together[i].error) << together[i].error.text();
    EXPECT_NEAR(Seconds(together[i]), Seconds(alone[i]), 0.02 * Seconds(alone[i])) << jobs[i].first;
    EXPECT_NEAR(Rms(together[i].samples), Rms(alone[i].samples), 0.1 * Rms(alone[i].samples)) << jobs[i].first;
  }
}

// espeak-ng initialises once per process, so this runs in a fresh one.
TEST(EspeakEngineDeathTest, MissingDataIsAnError) {
  // The "threadsafe" style starts the test program afresh for the child, where espeak-ng is not
  // yet initialised. A plain fork would inherit the initialisation made by earlier tests, and the
  // empty directory would never be looked at.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string empty_dir = testing::TempDir() + "espeak_engine_test_empty_data";
  ::mkdir(empty_dir.c_str(), 0700);
  // The child exits with 0 only if Synthesize fails and SampleRate then reports the same text,
  // which shows that the first failure is kept for later calls. Both texts go to stderr, where the
  // pattern below looks for them.
  EXPECT_EXIT(
      {
        EspeakEngine engine(empty_dir);
        const tts::Error first = engine.Synthesize("es", kSpanish, 1.0, [](std::span<const float>) {
          std::fputs("samples arrived\n", stderr);
          return SinkAction::kContinue;
        });
        const tts::Error second = engine.SampleRate("es").error();
        std::fprintf(stderr, "[%s] [%s]\n", first.text().c_str(), second.text().c_str());
        std::_Exit(first && second.text() == first.text() ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "\\[espeak-ng: cannot initialise from the data directory \".*espeak_engine_test_empty_data\": "
      "No such file or directory\\] \\[espeak-ng: cannot initialise");
}

}  // namespace
}  // namespace tts_server
