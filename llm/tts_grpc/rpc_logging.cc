/*
 * Replaces the library's log function with one that drops every line, unless GRPC_VERBOSITY
 * exists, even empty.
 */
#include "llm/tts_grpc/rpc_logging.h"

#include <grpc/support/log.h>

#include <cstdlib>

namespace tts {

void QuietRpcLibraryLogging() {
  if (std::getenv("GRPC_VERBOSITY") != nullptr) return;
  gpr_set_log_function([](gpr_log_func_args*) {});
}

}  // namespace tts
