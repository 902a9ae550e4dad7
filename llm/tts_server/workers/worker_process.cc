#include "llm/tts_server/workers/worker_process.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

#include "llm/base/format.h"
#include "llm/base/spawn.h"
#include "llm/tts_server/synthesis/speech_engine.h"
#include "worker_messages.pb.h"  // generated into the build tree

namespace tts_server {
namespace {

using Clock = std::chrono::steady_clock;

// The largest reply accepted; a worker's pieces are a few kilobytes.
constexpr uint32_t kMaxReplyBytes = 16 << 20;

// How long a worker has to end a cancelled job before it is killed: it
// stops at its engine's next piece of audio, a few milliseconds away
// unless the engine is still analysing its text.
constexpr std::chrono::milliseconds kCancelGrace(40);

// A job's frame: its length as a varint, then the message.
std::string Frame(const worker::Job& message) {
  std::string frame;
  google::protobuf::io::StringOutputStream out(&frame);
  google::protobuf::util::SerializeDelimitedToZeroCopyStream(message, &out);
  return frame;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reaps `pid` if it ends within `wait`; true when it did (`status` set).
bool ReapWithin(pid_t pid, std::chrono::milliseconds wait, int& status) {
  const auto until = Clock::now() + wait;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not ours any more: nothing to reap
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void KillAndReap(pid_t pid, int& status) {
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    return "signal: " + tts::LowerCaseStart(name != nullptr ? name : "signal " + std::to_string(WTERMSIG(status)));
  }
  return "wait status " + std::to_string(status);
}

tts::Result<std::unique_ptr<WorkerProcess>> WorkerProcess::Start(const std::vector<std::string>& argv,
                                                                 std::chrono::milliseconds reply_timeout) {
  if (argv.empty()) return tts::Error::New("cannot start a synthesis worker: no program given");
  // Every end is close-on-exec from birth: a worker started meanwhile by
  // another thread must never hold this worker's input open.
  tts::Result<std::pair<int, int>> to_worker = tts::MakePipe();
  if (!to_worker.ok()) return to_worker.error();
  tts::Result<std::pair<int, int>> from_worker = tts::MakePipe();
  if (!from_worker.ok()) {
    close(to_worker->first);
    close(to_worker->second);
    return from_worker.error();
  }
  tts::Result<pid_t> pid = tts::Spawn({.argv = argv, .stdin_fd = to_worker->first, .stdout_fd = from_worker->second});
  close(to_worker->first);
  close(from_worker->second);
  if (!pid.ok()) {
    close(to_worker->second);
    close(from_worker->first);
    return tts::Error::New("cannot start the synthesis worker " + tts::Quote(argv[0]) + ": " + pid.error().text());
  }
  return std::unique_ptr<WorkerProcess>(new WorkerProcess(*pid, to_worker->second, from_worker->first, reply_timeout));
}

WorkerProcess::~WorkerProcess() { CloseAndReap(std::chrono::milliseconds(1000)); }

void WorkerProcess::CloseAndReap(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  // Without input it ends after its job; without a reader its next reply
  // fails and it ends at once.
  close(to_worker_);
  close(from_worker_);
  int status = 0;
  if (!ReapWithin(pid_, grace, status)) KillAndReap(pid_, status);
  pid_ = -1;
}

tts::Error WorkerProcess::CheckAlive() {
  if (pid_ <= 0) return tts::Error::Status(tts::StatusCode::kInternal, "synthesis worker stopped");
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0 || (r < 0 && errno == EINTR)) return tts::Error();
  // Ended (or no longer ours to wait for): it takes no more jobs.
  close(to_worker_);
  close(from_worker_);
  pid_ = -1;
  return tts::Error::Status(
      tts::StatusCode::kInternal,
      "synthesis worker stopped: " + (r == -1 ? tts::ErrnoText(errno) : DescribeWaitStatus(status)));
}

tts::Error WorkerProcess::Stopped(std::string why, bool kill_first) {
  int status = 0;
  if (kill_first || !ReapWithin(pid_, reply_timeout_, status)) KillAndReap(pid_, status);
  close(to_worker_);
  close(from_worker_);
  pid_ = -1;
  return tts::Error::Status(tts::StatusCode::kInternal,
                            "synthesis worker stopped: " + (why.empty() ? DescribeWaitStatus(status) : why));
}

tts::Result<JobEnd> WorkerProcess::Run(const SynthesisJob& job, JobSink& sink) {
  using google::protobuf::io::CodedInputStream;
  if (pid_ <= 0) return tts::Error::Status(tts::StatusCode::kInternal, "synthesis worker stopped");
  worker::Job message;
  message.set_voice(job.voice);
  message.set_text(job.text);
  message.set_rate(job.rate);
  message.set_skip_samples(job.skip_samples);
  message.set_turn_seconds(job.turn_seconds);
  message.set_words(job.words);
  message.set_pause_seconds(job.pause_seconds);
  message.set_output_rate(job.output_rate);
  // A worker that died leaves a closed pipe (EPIPE): say how it ended.
  lost_before_job_ = false;
  if (!WriteAll(to_worker_, Frame(message))) {
    lost_before_job_ = true;
    return Stopped("", false);
  }

  bool wanted = true;
  bool cancel_sent = false;
  bool yield_sent = false;
  Clock::time_point cancelled_at;
  // Tells the worker to end a job nobody wants; false when it is gone.
  auto cancel = [&] {
    wanted = false;
    if (cancel_sent) return true;
    cancel_sent = true;
    worker::Job cancel_message;
    cancel_message.set_cancel(true);
    cancelled_at = Clock::now();
    return WriteAll(to_worker_, Frame(cancel_message));
  };
  bool answered = false;  // any reply to this job came
  worker::Reply reply;
  char buffer[65536];
  size_t offset = 0;  // of the first unparsed byte in unread_
  auto deadline = Clock::now() + reply_timeout_;
  for (;;) {
    // Every whole reply read so far.
    for (;;) {
      const auto* data = reinterpret_cast<const uint8_t*>(unread_.data()) + offset;
      const size_t size = unread_.size() - offset;
      CodedInputStream in(data, static_cast<int>(size));
      uint32_t reply_bytes = 0;
      if (!in.ReadVarint32(&reply_bytes)) {
        if (size >= 5) return Stopped("unreadable reply", true);
        break;
      }
      const size_t header = static_cast<size_t>(in.CurrentPosition());
      if (reply_bytes > kMaxReplyBytes) return Stopped("unreadable reply", true);
      if (size - header < reply_bytes) break;
      if (!reply.ParseFromArray(data + header, static_cast<int>(reply_bytes))) {
        return Stopped("unreadable reply", true);
      }
      offset += header + reply_bytes;
      answered = true;
      switch (reply.kind_case()) {
        case worker::Reply::kSampleRate:
          sink.Start(reply.sample_rate());
          break;
        case worker::Reply::kAudio:
          // Audio nobody wants any more is read and dropped: the job is
          // one piece, and the worker must be ready for the next.
          if (wanted && !sink.Audio(FloatsFromLittleEndianBytes(reply.audio())) && !cancel()) {
            return Stopped("", false);
          }
          if (wanted && !yield_sent && sink.TurnFull()) {
            // The worker ends the turn if it can resume it; its done says.
            yield_sent = true;
            worker::Job yield_message;
            yield_message.set_yield(true);
            if (!WriteAll(to_worker_, Frame(yield_message))) return Stopped("", false);
          }
          break;
        case worker::Reply::kWords:
          if (wanted) {
            std::vector<WordMark> words;
            words.reserve(static_cast<size_t>(reply.words().marks_size()));
            for (const worker::WordMark& m : reply.words().marks()) {
              words.push_back({static_cast<size_t>(m.text_start()), static_cast<size_t>(m.text_end()), m.first_sample(),
                               m.end_sample()});
            }
            sink.Words(std::move(words));
          }
          break;
        case worker::Reply::kDone:
          unread_.erase(0, offset);
          if (reply.done().error().empty()) return reply.done().cut() ? JobEnd::kCut : JobEnd::kSpoken;
          return tts::Error::Status(tts::StatusCode::kInternal, "synthesis failed: " + reply.done().error());
        default:
          return Stopped("unreadable reply", true);
      }
    }
    unread_.erase(0, offset);
    offset = 0;

    if (cancel_sent) deadline = std::min(deadline, cancelled_at + kCancelGrace);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready[2] = {{from_worker_, POLLIN, 0}, {cancel_sent ? -1 : sink.interrupt_fd(), POLLIN, 0}};
    const int polled = left.count() > 0 ? poll(ready, 2, static_cast<int>(left.count()) + 1) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      if (cancel_sent) {
        return Stopped("it did not end a cancelled job within " +
                           tts::FormatShortest(std::chrono::duration<double>(kCancelGrace).count()) + " s",
                       true);
      }
      return Stopped(
          "no reply for " + tts::FormatShortest(std::chrono::duration<double>(reply_timeout_).count()) + " s", true);
    }
    if (ready[1].revents != 0 && !cancel_sent) {
      if (!cancel()) return Stopped("", false);
      continue;
    }
    if (ready[0].revents == 0) continue;
    const ssize_t n = read(from_worker_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Ended without a word about this job: it may have died before it
      // could read it.
      lost_before_job_ = unread_.empty() && !answered;
      return Stopped("", false);
    }
    unread_.append(buffer, static_cast<size_t>(n));
    deadline = Clock::now() + reply_timeout_;
  }
}

WorkerFactory WorkerProcesses(std::vector<std::string> argv, std::chrono::milliseconds reply_timeout) {
  return [argv = std::move(argv), reply_timeout]() -> tts::Result<std::unique_ptr<SynthesisWorker>> {
    tts::Result<std::unique_ptr<WorkerProcess>> worker = WorkerProcess::Start(argv, reply_timeout);
    if (!worker.ok()) return worker.error();
    return std::unique_ptr<SynthesisWorker>(std::move(worker).value());
  };
}

}  // namespace tts_server
