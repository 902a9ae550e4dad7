#include "llm/tts_server/speech_engine.h"

#include <cmath>

#include "llm/tts_grpc/format.h"

namespace tts_server {

const tts::Error& Cancelled() {
  static const tts::Error kCancelled = tts::Error::New("synthesis cancelled");
  return kCancelled;
}

tts::Error CheckRate(double rate) {
  if (std::isfinite(rate) && rate > 0) return {};
  return tts::Error::New("invalid speaking rate " + tts::FormatShortest(rate) +
                         ": it must be a positive number");
}

}  // namespace tts_server
