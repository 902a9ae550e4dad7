#ifndef LLM_TTS_GRPC_RPC_LOGGING_H_
#define LLM_TTS_GRPC_RPC_LOGGING_H_

namespace tts {

// The RPC library writes its own diagnostic lines to standard error; users
// of a command-line program should see only the program's lines. Silences
// them unless GRPC_VERBOSITY is set. Call once at start-up, before any
// channel or server exists.
void QuietRpcLibraryLogging();

}  // namespace tts

#endif  // LLM_TTS_GRPC_RPC_LOGGING_H_
