#include "llm/tts_server/synthesis_worker.h"

#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <string>
#include <utility>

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
    if (!ParseDelimitedFromZeroCopyStream(&job, &in, &clean_eof)) return clean_eof ? 0 : 1;
    bool output_ok = true;
    const tts::Error err = synthesizer.Synthesize(
        job.voice(), job.text(), job.rate(),
        [&](int sample_rate) {
          reply.set_sample_rate(sample_rate);
          output_ok = send();
          return output_ok ? SinkAction::kContinue : SinkAction::kStop;
        },
        [&](std::span<const float> samples) {
          audio += LittleEndianFloatBytes(samples);
          if (audio.size() < kReplyAudioBytes) return SinkAction::kContinue;
          reply.set_audio(std::exchange(audio, std::string()));
          output_ok = send();
          return output_ok ? SinkAction::kContinue : SinkAction::kStop;
        });
    if (!output_ok) return 1;
    if (!audio.empty()) {
      reply.set_audio(std::exchange(audio, std::string()));
      if (!send()) return 1;
    }
    reply.mutable_done()->set_error(err ? err.text() : "");
    if (!send()) return 1;
  }
}

}  // namespace tts_server
