// tts_synthesis_worker: speaks jobs for tts_server, which starts one per
// worker and talks to it over standard input and output (see
// synthesis_worker.h). It ends when its input closes, so it never outlives
// the service; it ignores SIGINT and SIGTERM, which a terminal or a service
// manager may send to the whole process group, so that the service can let
// the calls in flight finish first. On Linux it is also killed when the
// service dies, even in the middle of a job.

#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "llm/tts_server/workers/synthesis_worker.h"

int main() {
#ifdef __linux__
  // A service that died before this line leaves this process to init.
  const pid_t service = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != service) return 1;
#endif
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  // Replies go out on a descriptor of their own; whatever an engine library
  // prints on standard output lands on standard error instead of in the
  // replies.
  const int replies = dup(1);
  if (replies < 0 || dup2(2, 1) < 0) return 1;
  std::unique_ptr<tts_server::Synthesizer> synthesizer = tts_server::Synthesizer::WithSystemEngines();
  // The first synthesis loads flite's voices and lexicon: pay for it now,
  // not in a caller's first audio.
  synthesizer->Synthesize(
      "bm_george", "a", 1.0, [](int) { return tts_server::SinkAction::kContinue; },
      [](std::span<const float>) { return tts_server::SinkAction::kContinue; });
  return tts_server::ServeSynthesisJobs(*synthesizer, 0, replies);
}
