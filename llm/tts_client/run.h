#ifndef LLM_TTS_CLIENT_RUN_H_
#define LLM_TTS_CLIENT_RUN_H_

#include <memory>

#include <grpcpp/channel.h>

#include "llm/base/logger.h"
#include "llm/tts_client/options.h"

namespace tts {

// One run of the client over `channel` (made by Dial(options.addr)): makes
// one synthesis call in the mode the options select (streaming when
// options.stream; else bytes when options.use_bytes; else local file) under a
// 60-second deadline, and plays the result with afplay when options.play.
// Progress goes to `log`. Returns 0 after a completed run, also when playback
// failed; any other failure ends the process through log.Fatal (status 1)
// with one line naming the step that failed. The channel stays open: closing
// it is the caller's business. Call from one thread.
int RunClient(const ClientOptions& options, const std::shared_ptr<grpc::Channel>& channel, Logger& log);

}  // namespace tts

#endif  // LLM_TTS_CLIENT_RUN_H_
