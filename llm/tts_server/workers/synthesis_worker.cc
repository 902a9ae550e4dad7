#include "llm/tts_server/workers/synthesis_worker.h"

#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "llm/tts_server/synthesis/sample_window.h"
#include "worker_messages.pb.h"  // generated into the build tree

namespace tts_server {
namespace {

// Audio goes out in replies of this much or more (128 ms at 16 kHz, a few
// milliseconds of synthesis), not in the engines' pieces of 20 ms: fewer
// messages, system calls and wake-ups for the service.
constexpr size_t kReplyAudioBytes = 8192;

}  // namespace

int ServeSynthesisJobs(Synthesizer& synthesizer, int in_fd, int out_fd) {
  using google::protobuf::util::ParseDelimitedFromZeroCopyStream;
  using google::protobuf::util::SerializeDelimitedToZeroCopyStream;
  google::protobuf::io::FileInputStream in(in_fd);
  google::protobuf::io::FileOutputStream out(out_fd);
  worker::Reply reply;
  std::string audio;  // not yet sent
  auto send = [&] { return SerializeDelimitedToZeroCopyStream(reply, &out) && out.Flush(); };

  for (worker::Job job;;) {
    bool clean_eof = false;
    job.Clear();  // parsing merges: a field left at its default would keep the last job's value
    if (!ParseDelimitedFromZeroCopyStream(&job, &in, &clean_eof)) return clean_eof ? 0 : 1;
    bool output_ok = true;
    // Both engines draw noise from rand(). Seeded the same for every job, a
    // repeatable engine's audio depends on the job alone, not on the jobs
    // this worker ran before: a turn that resumes a piece, on this worker or
    // another, continues exactly the audio the piece's earlier turns began.
    std::srand(1);
    // A turn of a piece whose engine cannot repeat itself is the whole rest
    // of the piece.
    SampleWindow window(job.skip_samples(), synthesizer.Repeatable(job.voice()) ? job.turn_seconds() : 0);
    const tts::Error err = synthesizer.Synthesize(
        job.voice(), job.text(), job.rate(),
        [&](int sample_rate) {
          window.Start(sample_rate);
          reply.set_sample_rate(sample_rate);
          output_ok = send();
          return output_ok ? SinkAction::kContinue : SinkAction::kStop;
        },
        [&](std::span<const float> samples) {
          audio += LittleEndianFloatBytes(window.Clip(samples));
          if (audio.size() >= kReplyAudioBytes) {
            reply.set_audio(std::exchange(audio, std::string()));
            output_ok = send();
          }
          return output_ok && !window.full() ? SinkAction::kContinue : SinkAction::kStop;
        });
    if (!output_ok) return 1;
    if (!audio.empty()) {
      reply.set_audio(std::exchange(audio, std::string()));
      if (!send()) return 1;
    }
    // A turn that reached its length stopped the engine: that is no error.
    reply.mutable_done()->set_error(err && !window.full() ? err.text() : "");
    reply.mutable_done()->set_cut(window.full());
    if (!send()) return 1;
  }
}

}  // namespace tts_server
