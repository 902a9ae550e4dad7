/*
 * Checks Synthesizer first over two fake engines and then over the real ones. The fakes and the
 * test's own callbacks append to one shared log, so a single comparison covers which engine was
 * called, with what arguments and in what order relative to the callbacks. The tests with real
 * engines check that catalog voices exist and that the announced rates match.
 */
#include "llm/tts_server/synthesis/synthesizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "llm/tts_server/synthesis/espeak_engine.h"
#include "llm/tts_server/synthesis/flite_engine.h"
#include "llm/tts_server/synthesis/voice_catalog.h"

namespace tts_server {
namespace {

// Records what it is asked and answers as configured; shared with the test
// through a raw pointer while the synthesizer owns it.
class FakeEngine final : public SpeechEngine {
 public:
  explicit FakeEngine(std::vector<std::string>* log, std::string name, int sample_rate)
      : log_(log), name_(std::move(name)), sample_rate_(sample_rate) {}

  // Logged before the error check, so a failing lookup still leaves its entry.
  tts::Result<int> SampleRate(const std::string& voice) override {
    log_->push_back(name_ + " rate " + voice);
    if (sample_rate_error) return sample_rate_error;
    return sample_rate_;
  }

  tts::Error Synthesize(const std::string& voice, std::string_view text, double rate,
                        const SampleCallback& on_samples) override {
    // std::to_string prints a double with six decimals, so a rate of 1.5 is logged as 1.500000.
    log_->push_back(name_ + " synthesize " + voice + " [" + std::string(text) + "] " + std::to_string(rate));
    for (const std::vector<float>& piece : pieces) {
      if (on_samples(piece) == SinkAction::kStop) return Cancelled();
    }
    // Returned after the pieces have been delivered, so a configured error arrives late, once
    // audio has already gone out.
    return synthesis_error;
  }

  // Different sizes, so the log tells the first piece ("samples 2") from the second ("samples 1").
  std::vector<std::vector<float>> pieces = {{0.5f, -0.5f}, {0.25f}};
  tts::Error sample_rate_error;
  tts::Error synthesis_error;

 private:
  std::vector<std::string>* log_;
  std::string name_;
  int sample_rate_;
};

class SynthesizerTest : public testing::Test {
 protected:
  SynthesizerTest() {
    // The two rates differ, so a "start" entry also shows which engine's rate was announced.
    auto flite = std::make_unique<FakeEngine>(&log_, "flite", 16000);
    auto espeak = std::make_unique<FakeEngine>(&log_, "espeak", 22050);
    // Taken before the moves below, which leave the unique_ptrs null. The pointers stay valid as
    // long as synthesizer_ does.
    flite_ = flite.get();
    espeak_ = espeak.get();
    synthesizer_ = std::make_unique<Synthesizer>(std::move(flite), std::move(espeak));
  }

  // Runs a synthesis, logging the callbacks beside the engines' calls.
  tts::Error Synthesize(std::string_view voice, std::string_view text, double rate = 1.0,
                        SinkAction at_start = SinkAction::kContinue, SinkAction at_samples = SinkAction::kContinue) {
    return synthesizer_->Synthesize(
        voice, text, rate,
        [&](int sample_rate) {
          log_.push_back("start " + std::to_string(sample_rate));
          return at_start;
        },
        [&](std::span<const float> samples) {
          log_.push_back("samples " + std::to_string(samples.size()));
          return at_samples;
        });
  }

  // Declared before synthesizer_ and so destroyed after it: the engines hold a pointer to this
  // log.
  std::vector<std::string> log_;
  FakeEngine* flite_;
  FakeEngine* espeak_;
  std::unique_ptr<Synthesizer> synthesizer_;
};

TEST_F(SynthesizerTest, RoutesVoicesToTheirEngines) {
  const struct {
    std::string voice_name;
    std::vector<std::string> log;
  } cases[] = {
      {"bm_george",
       {"flite rate awb", "start 16000", "flite synthesize awb [Hi there.] 1.500000", "samples 2", "samples 1"}},
      {"", {"flite rate awb", "start 16000", "flite synthesize awb [Hi there.] 1.500000", "samples 2", "samples 1"}},
      {"af_anna",
       {"flite rate slt", "start 16000", "flite synthesize slt [Hi there.] 1.500000", "samples 2", "samples 1"}},
      {"ff_claire",
       {"espeak rate " + ResolveVoice("ff_claire").value().voice, "start 22050",
        "espeak synthesize " + ResolveVoice("ff_claire").value().voice + " [Hi there.] 1.500000", "samples 2",
        "samples 1"}},
  };
  // One fixture serves all the cases, hence the clear before each run. The empty name must give
  // the same log as "bm_george", the default.
  for (const auto& c : cases) {
    log_.clear();
    // An Error converts to true when it holds an error, so false means success.
    EXPECT_FALSE(Synthesize(c.voice_name, "Hi there.", 1.5)) << c.voice_name;
    EXPECT_EQ(log_, c.log) << c.voice_name;
  }
  EXPECT_EQ(synthesizer_->SampleRate("zm_wei").value(), 22050);
  EXPECT_EQ(synthesizer_->SampleRate("am_peter").value(), 16000);
}

TEST_F(SynthesizerTest, InvalidVoiceNameReachesNoEngine) {
  // Refused because the third character is 'o' and not an underscore.
  const tts::Error error = Synthesize("george", "Hi.");
  EXPECT_EQ(error.text(), ResolveVoice("george").error().text());
  // The message is evaluated only when the check fails, so front() is not called on an empty log.
  EXPECT_TRUE(log_.empty()) << log_.front();
  EXPECT_EQ(synthesizer_->SampleRate("george").error().text(), error.text());
  EXPECT_TRUE(log_.empty());
}

TEST_F(SynthesizerTest, EngineErrorsComeBackUnchanged) {
  const tts::Error no_voice = tts::Error::New("engine lost its voice");
  // A failed rate lookup must end the call before on_start, leaving one log entry.
  flite_->sample_rate_error = no_voice;
  EXPECT_TRUE(Synthesize("bm_george", "Hi.").Is(no_voice));
  EXPECT_EQ(log_, std::vector<std::string>{"flite rate awb"});  // no start, no synthesis

  log_.clear();
  const tts::Error broke = tts::Error::New("engine broke");
  espeak_->synthesis_error = broke;
  EXPECT_TRUE(Synthesize("em_carlos", "Hola.").Is(broke));
  // Rate, start, synthesize and two sample entries: the error came after both pieces and still
  // reached the caller.
  EXPECT_EQ(log_.size(), 5u);
}

TEST_F(SynthesizerTest, StopFromEitherCallbackCancels) {
  EXPECT_TRUE(Synthesize("bm_george", "Hi.", 1.0, SinkAction::kStop).Is(Cancelled()));
  EXPECT_EQ(log_, (std::vector<std::string>{"flite rate awb", "start 16000"}));

  log_.clear();
  // With kStop from the sample callback the log ends at "samples 2"; a "samples 1" entry would
  // mean the engine went on after being told to stop.
  EXPECT_TRUE(Synthesize("bm_george", "Hi.", 1.0, SinkAction::kContinue, SinkAction::kStop).Is(Cancelled()));
  EXPECT_EQ(log_, (std::vector<std::string>{"flite rate awb", "start 16000", "flite synthesize awb [Hi.] 1.000000",
                                            "samples 2"}));
}

// Every voice in the catalog exists in the real engine it is routed to, at
// the rate the catalog tells (the service announces that rate without
// asking the engines).
TEST(SynthesizerWithSystemEngines, ServesEveryCatalogVoiceAtItsCatalogRate) {
  FliteEngine flite;
  EspeakEngine espeak;
  // The language letters of the catalog. A letter added there must be added here too, or its
  // voices go unchecked.
  for (char language : std::string("abefhijpz")) {
    for (char gender : {'f', 'm'}) {
      for (const EngineVoice& voice : VoicesFor(language, gender)) {
        // The casts give both branches one type; a conditional cannot join two different engine
        // classes by itself.
        SpeechEngine& engine =
            voice.engine == EngineKind::kFlite ? static_cast<SpeechEngine&>(flite) : static_cast<SpeechEngine&>(espeak);
        tts::Result<int> rate = engine.SampleRate(voice.voice);
        // An ASSERT, because the next check dereferences the result.
        ASSERT_TRUE(rate.ok()) << language << gender << " " << voice.voice << ": " << rate.error().text();
        EXPECT_EQ(*rate, EngineSampleRate(voice.engine)) << voice.voice;
      }
    }
  }
}

TEST(SynthesizerWithSystemEngines, DefaultVoiceSpeaksAtTheAnnouncedRate) {
  std::unique_ptr<Synthesizer> synthesizer = Synthesizer::WithSystemEngines();
  // One voice per engine: the empty name resolves to a flite voice, "ef_lucia" to an espeak-ng
  // one.
  for (const char* voice : {"", "ef_lucia"}) {
    int announced = 0;
    std::size_t samples_before_start = 0;
    std::size_t samples = 0;
    const tts::Error error = synthesizer->Synthesize(
        voice, "Hello, hello.", 1.0,
        [&](int sample_rate) {
          announced = sample_rate;
          // Captures how many samples had arrived when the rate was announced; it must be 0, since
          // a listener needs the rate first.
          samples_before_start = samples;
          return SinkAction::kContinue;
        },
        [&](std::span<const float> piece) {
          samples += piece.size();
          return SinkAction::kContinue;
        });
    ASSERT_FALSE(error) << voice << ": " << error.text();
    EXPECT_EQ(announced, synthesizer->SampleRate(voice).value());
    EXPECT_EQ(announced, VoiceSampleRate(voice).value());
    EXPECT_EQ(samples_before_start, 0u);
    // At 16000 Hz the bound is 8000 samples, at 22050 Hz it is 11025.
    EXPECT_GT(samples, static_cast<std::size_t>(announced) / 2) << voice;  // over half a second
  }
}

}  // namespace
}  // namespace tts_server
