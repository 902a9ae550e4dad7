// tts_client: asks a speech service to synthesize a text, writes the audio as
// a WAV file in the temporary directory and plays it.

#include <cstdio>
#include <cstdlib>
#include <variant>

#include <absl/synchronization/mutex.h>

#include "llm/base/logger.h"
#include "llm/tts_client/connection.h"
#include "llm/tts_client/options.h"
#include "llm/tts_client/run.h"
#include "llm/tts_grpc/rpc_logging.h"

int main(int argc, char** argv) {
  tts::QuietRpcLibraryLogging();
  // Debian's Abseil checks every lock of gRPC's mutexes against a global
  // lock-order graph (a debugging aid, about a tenth of a short run's work).
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  auto parsed = tts::ParseClientOptions(argc, argv);
  if (const auto* early = std::get_if<tts::EarlyExit>(&parsed)) return tts::WriteEarlyExit(*early);
  const auto& options = std::get<tts::ClientOptions>(parsed);
  tts::Logger& log = tts::StandardLogger();
  auto channel = tts::Dial(options.addr);
  if (!channel.ok()) log.Fatal("did not connect: " + channel.error().text());
  const int status = tts::RunClient(options, *channel, log);
  // The run is over and its file closed. Closing the connection and shutting
  // the RPC library down (joining its threads, whose lock contention also
  // makes the threading library calibrate its clock by sleeping) would take
  // milliseconds for nothing: the process ends here, as after a fatal error.
  std::fflush(nullptr);
  std::_Exit(status);
}
