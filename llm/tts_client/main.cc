// tts_client: asks a speech service to synthesize a text, writes the audio as
// a WAV file in the temporary directory and plays it.

#include <variant>

#include "llm/base/logger.h"
#include "llm/tts_client/options.h"
#include "llm/tts_client/run.h"
#include "llm/tts_grpc/rpc_logging.h"

int main(int argc, char** argv) {
  tts::QuietRpcLibraryLogging();
  auto parsed = tts::ParseClientOptions(argc, argv);
  if (const auto* early = std::get_if<tts::EarlyExit>(&parsed)) return tts::WriteEarlyExit(*early);
  return tts::RunClient(std::get<tts::ClientOptions>(parsed), tts::StandardLogger());
}
