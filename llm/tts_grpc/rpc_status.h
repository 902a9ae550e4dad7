#ifndef LLM_TTS_GRPC_RPC_STATUS_H_
#define LLM_TTS_GRPC_RPC_STATUS_H_

// The one place where the RPC library's statuses and our error values meet.

#include <grpcpp/support/status.h>

#include "llm/base/error.h"

namespace tts_grpc {

// Converts a status the RPC library reported to an error value: no error for
// OK, otherwise a status error with the same code. Where the library's own
// wording differs from what users of this client see, the message is
// rewritten here and nowhere else:
//  - "Received message larger than max (N vs. M)" reads
//    "grpc: received message larger than max (N vs. M)";
//  - the library's "Deadline Exceeded" reads "context deadline exceeded";
//  - a failed connection attempt reads "connection error: desc = <quoted
//    description>".
// A status that a service sent with its own text passes unchanged.
// Thread-safe.
tts::Error ErrorFromStatus(const grpc::Status& status);

// Converts an error returned by a service implementation to the status of
// its call: OK for no error; for a status error, its code and message; for an
// error that wraps a status error, that code and the full text (so the added
// context reaches the client); Unknown with the full text for any other
// error, and Unknown for a code the library does not know. Thread-safe.
grpc::Status StatusFromError(const tts::Error& error);

}  // namespace tts_grpc

#endif  // LLM_TTS_GRPC_RPC_STATUS_H_
