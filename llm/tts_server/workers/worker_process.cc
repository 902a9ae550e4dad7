#include "llm/tts_server/workers/worker_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "llm/base/format.h"
#include "llm/tts_server/synthesis/speech_engine.h"
#include "worker_messages.pb.h"  // generated into the build tree

extern char** environ;

namespace tts_server {
namespace {

using Clock = std::chrono::steady_clock;

// The largest reply accepted; a worker's pieces are a few kilobytes.
constexpr uint32_t kMaxReplyBytes = 16 << 20;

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
  std::vector<char*> cargv;
  for (const std::string& arg : argv) cargv.push_back(const_cast<char*>(arg.c_str()));
  cargv.push_back(nullptr);

  // Each pipe end must stay out of every other child, or that child would
  // keep a worker's input open after the service is gone: close-on-exec
  // from the start (a worker started by another thread meanwhile would
  // inherit them otherwise).
  static std::mutex spawning;
  std::lock_guard<std::mutex> lock(spawning);
  int to_worker[2], from_worker[2];
  if (pipe(to_worker) != 0) return tts::Error::New(std::string("cannot make a pipe: ") + strerror(errno));
  if (pipe(from_worker) != 0) {
    const int err = errno;
    close(to_worker[0]);
    close(to_worker[1]);
    return tts::Error::New(std::string("cannot make a pipe: ") + strerror(err));
  }
  for (int fd : {to_worker[0], to_worker[1], from_worker[0], from_worker[1]}) fcntl(fd, F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_worker[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_worker[1], 1);
  // The service blocks its stop signals in every thread, and may ignore
  // SIGPIPE: the worker starts with neither.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawn_error = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(to_worker[0]);
  close(from_worker[1]);
  if (spawn_error != 0) {
    close(to_worker[1]);
    close(from_worker[0]);
    return tts::Error::New("cannot start the synthesis worker " + tts::Quote(argv[0]) + ": " +
                           strerror(spawn_error));
  }
  return std::unique_ptr<WorkerProcess>(new WorkerProcess(pid, to_worker[1], from_worker[0], reply_timeout));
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
  using google::protobuf::io::CodedOutputStream;
  if (pid_ <= 0) return tts::Error::Status(tts::StatusCode::kInternal, "synthesis worker stopped");
  worker::Job message;
  message.set_voice(job.voice);
  message.set_text(job.text);
  message.set_rate(job.rate);
  message.set_skip_samples(job.skip_samples);
  message.set_turn_seconds(job.turn_seconds);
  const std::string body = message.SerializeAsString();
  uint8_t length[5];
  const uint8_t* length_end = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(body.size()), length);
  std::string frame(reinterpret_cast<const char*>(length), length_end - length);
  frame += body;
  // A worker that died leaves a closed pipe (EPIPE): say how it ended.
  if (!WriteAll(to_worker_, frame)) return Stopped("", false);

  bool wanted = true;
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
      switch (reply.kind_case()) {
        case worker::Reply::kSampleRate:
          sink.Start(reply.sample_rate());
          break;
        case worker::Reply::kAudio:
          // Audio nobody wants any more is read and dropped: the job is
          // one piece, and the worker must be ready for the next.
          if (wanted) wanted = sink.Audio(FloatsFromLittleEndianBytes(reply.audio()));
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

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd readable{from_worker_, POLLIN, 0};
    const int polled = left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count()) + 1) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      return Stopped("no reply for " +
                         tts::FormatShortest(std::chrono::duration<double>(reply_timeout_).count()) + " s",
                     true);
    }
    const ssize_t n = read(from_worker_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Stopped("", false);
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
