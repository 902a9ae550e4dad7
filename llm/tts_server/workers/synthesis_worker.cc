#include "llm/tts_server/workers/synthesis_worker.h"

#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <poll.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "llm/tts_server/synthesis/speech_engine.h"
#include "llm/tts_server/workers/synthesis_job.h"
#include "worker_messages.pb.h"  // generated into the build tree

namespace tts_server {
namespace {

// Audio goes out in replies of this much or more (128 ms at 16 kHz, a few
// milliseconds of synthesis), not in the engines' pieces of 20 ms: fewer
// messages, system calls and wake-ups for the service.
constexpr size_t kReplyAudioBytes = 8192;

// What the service has said while a job runs (a cancel, a yield), read
// from `in_fd` without waiting. Its messages come alone and small, each
// written whole by one write: what is read is whole messages.
void ReadControl(int in_fd, bool& cancel, bool& yield) {
  pollfd input{in_fd, POLLIN, 0};
  if (poll(&input, 1, 0) <= 0) return;
  char bytes[256];
  const ssize_t n = read(in_fd, bytes, sizeof bytes);
  if (n <= 0) {
    cancel = true;  // the service has gone
    return;
  }
  google::protobuf::io::ArrayInputStream stream(bytes, static_cast<int>(n));
  for (worker::Job message;;) {
    bool clean_eof = false;
    message.Clear();
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&message, &stream, &clean_eof)) {
      if (!clean_eof) cancel = true;  // unreadable: nothing more of this job is wanted
      return;
    }
    cancel = cancel || message.cancel() || !message.yield();
    yield = yield || message.yield();
  }
}

// Writes a job's output as replies, each flushed so that audio reaches the
// service within milliseconds; turns the rest of the job away once the
// service cancels it.
class ReplySink final : public JobSink {
 public:
  ReplySink(google::protobuf::io::FileOutputStream& out, int in_fd) : out_(out), in_fd_(in_fd) {}

  void Start(int sample_rate) override {
    reply_.set_sample_rate(sample_rate);
    Send();
  }

  bool Audio(std::vector<float>&& samples) override {
    ReadControl(in_fd_, cancelled_, yield_);
    if (cancelled_) {
      audio_.clear();
      words_.Clear();
      return false;
    }
    audio_ += LittleEndianFloatBytes(samples);
    if (audio_.size() >= kReplyAudioBytes) SendAudio();
    return ok_;
  }

  bool TurnFull() override { return yield_; }

  // Held back with the audio, and sent before it: a word's mark never
  // reaches the service after its audio.
  void Words(std::vector<WordMark>&& words) override {
    for (const WordMark& word : words) {
      worker::WordMark& mark = *words_.add_marks();
      mark.set_text_start(word.text_start);
      mark.set_text_end(word.text_end);
      mark.set_first_sample(word.first_sample);
      mark.set_end_sample(word.end_sample);
    }
  }

  // Sends what is held back, then done with the job's error text (empty
  // when it did not fail) and whether the turn was cut. False once any
  // write failed.
  bool Finish(const std::string& error, bool cut) {
    if (!audio_.empty() || words_.marks_size() > 0) SendAudio();
    reply_.mutable_done()->set_error(error);
    reply_.mutable_done()->set_cut(cut);
    Send();
    return ok_;
  }

 private:
  void SendAudio() {
    if (words_.marks_size() > 0) {
      reply_.mutable_words()->Swap(&words_);
      Send();
      words_.Clear();
    }
    if (audio_.empty()) return;
    reply_.set_audio(std::exchange(audio_, std::string()));
    Send();
  }
  void Send() {
    using google::protobuf::util::SerializeDelimitedToZeroCopyStream;
    ok_ = ok_ && SerializeDelimitedToZeroCopyStream(reply_, &out_) && out_.Flush();
  }

  google::protobuf::io::FileOutputStream& out_;
  const int in_fd_;
  bool cancelled_ = false;
  bool yield_ = false;
  worker::Reply reply_;
  std::string audio_;           // not yet sent
  worker::Reply::Words words_;  // not yet sent
  bool ok_ = true;
};

}  // namespace

int ServeSynthesisJobs(Synthesizer& synthesizer, int in_fd, int out_fd) {
  using google::protobuf::util::ParseDelimitedFromZeroCopyStream;
  google::protobuf::io::FileInputStream in(in_fd);
  google::protobuf::io::FileOutputStream out(out_fd);
  for (worker::Job message;;) {
    bool clean_eof = false;
    message.Clear();  // parsing merges: a field left at its default would keep the last job's value
    if (!ParseDelimitedFromZeroCopyStream(&message, &in, &clean_eof)) return clean_eof ? 0 : 1;
    if (message.cancel() || message.yield()) continue;  // for a job that had already ended
    SynthesisJob job{message.voice(),        message.text(),         message.rate(),
                     message.skip_samples(), message.turn_seconds(), message.words()};
    job.pause_seconds = message.pause_seconds();
    job.output_rate = message.output_rate();
    // The job came alone (the service waits for its done before the next),
    // so the input is drained: whatever arrives now is a cancel.
    ReplySink sink(out, in_fd);
    const tts::Result<JobEnd> end = RunSynthesisJob(synthesizer, job, sink);
    if (!sink.Finish(end.ok() ? "" : end.error().text(), end.ok() && *end == JobEnd::kCut)) return 1;
  }
}

}  // namespace tts_server
