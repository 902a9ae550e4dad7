#ifndef LLM_TTS_CLIENT_STREAM_COLLECTOR_H_
#define LLM_TTS_CLIENT_STREAM_COLLECTOR_H_

#include <string>

#include <grpcpp/client_context.h>

#include "llm/base/error.h"
#include "llm/base/logger.h"
#include "llm/tts_client/options.h"
#include "llm/tts_grpc/tts_client_stub.h"

namespace tts {

// Runs the streaming synthesis call for options.text/voice/rate under
// `context` (which carries the call's deadline), gathers every chunk's audio
// without copying it, logs each chunk, and writes the whole as a WAV file
// with saveWav. The first chunk fixes the sample rate; a later chunk with
// another rate is logged as a warning and used all the same.
// Returns the WAV file's path, or an error:
//  - "calling GenerateTTSStream: <cause>" when the call cannot start;
//  - "receiving stream: <cause>" when a receive fails (no file is written);
//  - "received no data from stream" when the stream ends before any chunk;
//  - saveWav's error, unchanged.
// Runs on the caller's thread; `client` and `log` are borrowed.
Result<std::string> handleStream(grpc::ClientContext& context, tts_grpc::TTSServiceClient& client,
                                 const ClientOptions& options, Logger& log);

}  // namespace tts

#endif  // LLM_TTS_CLIENT_STREAM_COLLECTOR_H_
