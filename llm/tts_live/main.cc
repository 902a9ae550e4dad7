// tts_live: speaks standard input as it arrives through a speech service's
// live call, writing the audio as a WAV file (or to standard output) and,
// on request, captions from the word timings.

#include <cstdio>
#include <cstdlib>
#include <variant>

#include <absl/synchronization/mutex.h>

#include "llm/base/logger.h"
#include "llm/tts_grpc/rpc_logging.h"
#include "llm/tts_live/live_channel.h"
#include "llm/tts_live/live_options.h"
#include "llm/tts_live/live_run.h"
#include "llm/tts_live/output_file.h"
#include "llm/tts_live/signal_watch.h"

int main(int argc, char** argv) {
  tts::QuietRpcLibraryLogging();
  // As in tts_client: Debian's Abseil would check every lock of gRPC's
  // mutexes against a global lock-order graph.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  auto parsed = tts::ParseLiveOptions(argc, argv);
  if (const auto* early = std::get_if<tts::EarlyExit>(&parsed)) return tts::WriteEarlyExit(*early);
  const auto& options = std::get<tts::LiveOptions>(parsed);
  tts::Logger& log = tts::StandardLogger();
  auto channel = tts::DialLive(options.addr);
  if (!channel.ok()) log.Fatal("did not connect: " + channel.error().text());

  tts::LiveRun run(options, *channel, tts::LiveRunIo(), log);
  // Ctrl-C cancels and keeps what was spoken; another, or SIGTERM or
  // SIGHUP, ends the process at once by that signal, leaving no partial
  // file.
  auto watch = tts::SignalWatch::Start({[&run] { run.Interrupt(); },
                                        [](int signal) {
                                          tts::RemovePartialOutputFiles();
                                          tts::EndBySignal(signal);
                                        }});
  if (!watch.ok()) log.Fatal(watch.error().text());
  const int status = run.Run();
  // As tts_client does: the files are closed; tearing the RPC library down
  // would only cost time.
  std::fflush(nullptr);
  std::_Exit(status);
}
