#ifndef LLM_TTS_CLIENT_STREAM_COLLECTOR_H_
#define LLM_TTS_CLIENT_STREAM_COLLECTOR_H_

#include <string>

#include <grpcpp/client_context.h>

#include "llm/base/error.h"
#include "llm/base/logger.h"
#include "llm/tts_client/options.h"
#include "llm/tts_client/wav_stream_writer.h"
#include "llm/tts_grpc/tts_client_stub.h"

namespace tts {

// Runs the streaming synthesis call for options.text/voice/rate under
// `context` (which carries the call's deadline), logs each chunk, and writes
// the audio as a WAV file as saveWav would, through a WavStreamWriter: the
// writing of a long stream overlaps its reception. The first chunk fixes the
// sample rate; a later chunk with another rate is logged as a warning and
// used all the same.
// Returns the WAV file's path, or an error:
//  - "calling GenerateTTSStream: <cause>" when the call cannot start;
//  - "receiving stream: <cause>" when a receive fails (no file remains);
//  - "received no data from stream" when the stream ends before any chunk;
//  - saveWav's errors, reported after the whole stream was received.
// Runs on the caller's thread, plus the writer's own; `client` and `log`
// are borrowed.
Result<std::string> handleStream(grpc::ClientContext& context, tts_grpc::TTSServiceClient& client,
                                 const ClientOptions& options, Logger& log, const WavOutput& output = WavOutput());

}  // namespace tts

#endif  // LLM_TTS_CLIENT_STREAM_COLLECTOR_H_
