// The worker program's job function on the pool's threads, with a scripted
// engine: a call's words reach its consumer as the engine gave them, once
// each, in the call's text and audio, also when a turn cuts a piece.

#include "llm/tts_server/testing/in_process_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "llm/tts_server/testing/scripted_engine.h"
#include "llm/tts_server/workers/synthesis_pool.h"

namespace tts_server::testing_support {
namespace {

tts::Logger& QuietLog() {
  static tts::Logger log([](std::string_view) {}, [] { return std::tm{}; }, [](int) { std::abort(); });
  return log;
}

TEST(InProcessWorkers, CarryAPiecesWordsOnceAcrossItsTurns) {
  // Every piece: 3000 samples in engine pieces of 700, and three words.
  Behaviour behaviour;
  behaviour.pieces = RampPieces({700, 700, 700, 700, 200});
  behaviour.words_for_text = [](std::string_view) {
    return std::vector<WordMark>{{0, 3, 0, 900}, {4, 7, 1000, 1900}, {8, 11, 2000, 2900}};
  };
  behaviour.repeatable = true;
  auto engine = std::make_unique<ScriptedEngine>(behaviour);
  ScriptedEngine& scripted = *engine;
  Synthesizer synthesizer(std::move(engine), std::make_unique<ScriptedEngine>());
  // A first turn of 1500 samples: it ends inside the first piece's second
  // word, which it gives; the next turn gives the third.
  auto pool =
      SynthesisPool::Start(1, kDefaultCallBufferBytes, 1500.0 / 16000, InProcessWorkers(synthesizer), QuietLog());
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto call = (*pool)->Begin("bm_george", {"one two six", "ten won too"}, {0, 12}, 1.0);
  std::vector<WordMark> words;
  size_t samples = 0;
  for (int i = 0; i < 100; ++i) {
    SynthesisPool::Call::Progress p = call->Take(std::nullopt, std::chrono::milliseconds(100));
    ASSERT_FALSE(p.error) << p.error.text();
    for (const WordMark& w : p.words) {
      EXPECT_GE(w.first_sample, samples) << "a word came after its audio";
      EXPECT_LT(w.first_sample, samples + p.samples.size()) << "a word came before its audio";
    }
    samples += p.samples.size();
    words.insert(words.end(), p.words.begin(), p.words.end());
    if (p.ended) break;
  }
  EXPECT_EQ(samples, 6000u);
  EXPECT_EQ(scripted.started(), 3) << "the first piece is spoken in two turns";
  EXPECT_EQ(words, (std::vector<WordMark>{{0, 3, 0, 900},
                                          {4, 7, 1000, 1900},
                                          {8, 11, 2000, 2900},
                                          {12, 15, 3000, 3900},
                                          {16, 19, 4000, 4900},
                                          {20, 23, 5000, 5900}}));
}

}  // namespace
}  // namespace tts_server::testing_support
