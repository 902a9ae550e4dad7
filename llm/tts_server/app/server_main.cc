// tts_server: the reference speech service for tts_client.

#include <variant>

#include "llm/base/logger.h"
#include "llm/tts_grpc/rpc_logging.h"
#include "llm/tts_server/app/server_app.h"

// Runs the service with the parsed options, or ends early with WriteEarlyExit's code; the RPC
// library's logging is quieted before anything else runs.
int main(int argc, char** argv) {
  tts::QuietRpcLibraryLogging();
  auto parsed = tts_server::ParseServerOptions(argc, argv);
  if (const auto* early = std::get_if<tts::EarlyExit>(&parsed)) return tts::WriteEarlyExit(*early);
  return tts_server::RunServer(std::get<tts_server::ServerOptions>(parsed), tts::StandardLogger());
}
