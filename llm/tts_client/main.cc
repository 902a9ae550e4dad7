// tts_client: asks a speech service to synthesize a text, writes the audio as
// a WAV file in the temporary directory and plays it.

#include <cstdio>
#include <cstdlib>
#include <variant>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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
#if defined(__GLIBC__)
  // glibc hands the top of its heap back to the system whenever 128 KiB lie
  // free there, which a long stream's read buffers and written chunks bring
  // about all the time; taking it back costs page faults, and each return a
  // TLB flush on every core running one of our threads: about 40% of the
  // stream's CPU. A short-lived process loses nothing by keeping it.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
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
