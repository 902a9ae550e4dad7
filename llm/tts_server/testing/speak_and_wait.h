#ifndef LLM_TTS_SERVER_TESTING_SPEAK_AND_WAIT_H_
#define LLM_TTS_SERVER_TESTING_SPEAK_AND_WAIT_H_

// Test support: a core call driven to its end on the test's thread, as a
// door drives it with events, for tests that speak in straight-line code.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "llm/base/error.h"
#include "llm/tts_server/core/speech_core.h"

namespace tts_server::testing_support {

// Opens `call` with `request` and Pumps it into `sink` each time it is
// ready, until it ends; the sink's Ended is asked at least every 20 ms, so
// that a sink the test ends meanwhile is noticed. Returns Open's or Pump's
// error, or none once all the text is spoken. Blocks the calling thread.
inline tts::Error SpeakAndWait(SpeechCore::Call& call, const SpeechRequest& request, SpeechSink& sink,
                               std::optional<double> chunk_seconds = std::nullopt) {
  struct Readiness {
    std::mutex mu;
    std::condition_variable changed;
    bool ready = false;
  };
  auto readiness = std::make_shared<Readiness>();
  tts::Error opened = call.Open(request, [readiness] {
    std::lock_guard<std::mutex> lock(readiness->mu);
    readiness->ready = true;
    readiness->changed.notify_all();
  });
  if (opened) return opened;
  for (;;) {
    tts::Result<bool> ended = call.Pump(sink, 0, chunk_seconds);
    if (!ended.ok()) return ended.error();
    if (*ended) return tts::Error();
    std::unique_lock<std::mutex> lock(readiness->mu);
    readiness->changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return readiness->ready; });
    readiness->ready = false;
  }
}

}  // namespace tts_server::testing_support

#endif  // LLM_TTS_SERVER_TESTING_SPEAK_AND_WAIT_H_
