#include "llm/tts_server/synthesis_worker.h"

#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/util/delimited_message_util.h>

#include "worker_messages.pb.h"  // generated into the build tree

namespace tts_server {

int ServeSynthesisJobs(Synthesizer& synthesizer, int in_fd, int out_fd) {
  using google::protobuf::util::ParseDelimitedFromZeroCopyStream;
  using google::protobuf::util::SerializeDelimitedToZeroCopyStream;
  google::protobuf::io::FileInputStream in(in_fd);
  google::protobuf::io::FileOutputStream out(out_fd);
  worker::Reply reply;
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
          if (samples.empty()) return SinkAction::kContinue;
          reply.set_audio(LittleEndianFloatBytes(samples));
          output_ok = send();
          return output_ok ? SinkAction::kContinue : SinkAction::kStop;
        });
    if (!output_ok) return 1;
    reply.mutable_done()->set_error(err ? err.text() : "");
    if (!send()) return 1;
  }
}

}  // namespace tts_server
