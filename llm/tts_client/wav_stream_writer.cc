#include "llm/tts_client/wav_stream_writer.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

namespace tts {
namespace {

std::string_view HeaderBytes(const std::array<uint8_t, kWavHeaderSize>& header) {
  return {reinterpret_cast<const char*>(header.data()), header.size()};
}

// While a streamed file is partial, the signals that end a process by
// default remove it first: a client stopped mid-stream leaves no file, as
// before, when nothing was written until the stream had ended. One file at a
// time, process-wide; a signal that was ignored stays ignored.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};
char partial_path[4096];
std::atomic<bool> partial_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");
// Which of kEndingSignals got the handler, so that disarming restores them.
bool handler_installed[std::size(kEndingSignals)];

void RemovePartialFileThenEnd(int signal_number) {
  if (partial_armed.load()) ::unlink(partial_path);
  // Installed with SA_RESETHAND: raised again, the signal ends the process
  // as it would have.
  ::raise(signal_number);
}

// Returns whether the file at `path` is now removed by those signals.
bool ArmPartialFileRemoval(const std::string& path) {
  if (path.size() >= sizeof partial_path || partial_armed.load()) return false;
  std::memcpy(partial_path, path.c_str(), path.size() + 1);
  partial_armed.store(true);
  struct sigaction action {};
  action.sa_handler = RemovePartialFileThenEnd;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    struct sigaction previous {};
    handler_installed[i] = ::sigaction(kEndingSignals[i], nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL &&
                           (previous.sa_flags & SA_SIGINFO) == 0 &&
                           ::sigaction(kEndingSignals[i], &action, nullptr) == 0;
  }
  return true;
}

void DisarmPartialFileRemoval() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (handler_installed[i]) ::sigaction(kEndingSignals[i], &default_action, nullptr);
    handler_installed[i] = false;
  }
  partial_armed.store(false);
}

}  // namespace

WavStreamWriter::WavStreamWriter(int32_t sample_rate, WavOutput output)
    : sample_rate_(sample_rate), output_(std::move(output)) {}

WavStreamWriter::~WavStreamWriter() { Abandon(); }

void WavStreamWriter::Append(std::string&& chunk) {
  appended_bytes_ += chunk.size();
  if (chunk.empty()) return;
  const size_t size = chunk.size();
  if (!writer_.joinable()) {
    queue_.push_back(std::move(chunk));
    queued_bytes_ += size;
    if (queued_bytes_ < output_.batch_bytes) return;
    if (!write_inline_) {
      try {
        writer_ = std::thread(&WavStreamWriter::WriterLoop, this);
        return;
      } catch (const std::system_error&) {
        write_inline_ = true;  // out of threads: slower, but the same file
      }
    }
    WriteBatch(queue_, /*final=*/false);
    queue_.clear();
    queued_bytes_ = 0;
    return;
  }

  bool wake = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Never below a batch, which the writer waits for.
    while (queued_bytes_ >= std::max(output_.max_queued_bytes, output_.batch_bytes)) {
      caller_waiting_ = true;
      wake_caller_.wait(lock);
      caller_waiting_ = false;
    }
    queue_.push_back(std::move(chunk));
    queued_bytes_ += size;
    // Only a full batch wakes the writer: one wake-up per batch, not per chunk.
    wake = writer_waiting_ && queued_bytes_ >= output_.batch_bytes;
  }
  if (wake) wake_writer_.notify_one();
}

void WavStreamWriter::WriterLoop() {
  std::vector<std::string> batch;
  for (;;) {
    bool wake_caller = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      while (!dropping_ && !closing_ && queued_bytes_ < output_.batch_bytes) {
        writer_waiting_ = true;
        wake_writer_.wait(lock);
        writer_waiting_ = false;
      }
      if (dropping_ || (closing_ && queue_.empty())) return;
      // The emptied vector goes back to the caller, keeping its capacity.
      batch.swap(queue_);
      queued_bytes_ = 0;
      wake_caller = caller_waiting_;
    }
    if (wake_caller) wake_caller_.notify_one();
    WriteBatch(batch, /*final=*/false);
    batch.clear();
  }
}

void WavStreamWriter::WriteBatch(const std::vector<std::string>& batch, bool final) {
  if (error_) return;
  if (!file_) {
    Result<std::unique_ptr<WritableFile>> created =
        CreateWavTempFile(*output_.file_system, output_.random, output_.temp_dir);
    if (!created.ok()) {
      error_ = Error::Wrap("creating temp file", created.error());
      return;
    }
    file_ = std::move(created).value();
    // Until the end of the stream the sizes are unknown: Finish fills them in.
    header_provisional_ = !final;
    const auto header = WavHeader(final ? appended_bytes_ : 0, sample_rate_);
    if (header_provisional_) removal_armed_ = ArmPartialFileRemoval(file_->name());
    const std::string_view header_piece = HeaderBytes(header);
    if (Error error = file_->Write({&header_piece, 1})) {
      error_ = Error::Wrap("writing header", error);
      return;
    }
  }
  if (batch.empty()) return;
  std::vector<std::string_view> pieces(batch.begin(), batch.end());
  if (Error error = file_->Write(pieces)) error_ = Error::Wrap("writing data", error);
}

void WavStreamWriter::StopWriter(bool drop) {
  if (!writer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    (drop ? dropping_ : closing_) = true;
  }
  wake_writer_.notify_one();
  writer_.join();
}

Result<std::string> WavStreamWriter::Finish() {
  done_ = true;
  StopWriter(/*drop=*/false);
  WriteBatch(queue_, /*final=*/true);
  queue_.clear();
  queued_bytes_ = 0;
  if (file_ && header_provisional_) {
    // Also after a failed write, so that what stays of the file starts as
    // a file written in one go would.
    const auto header = WavHeader(appended_bytes_, sample_rate_);
    if (Error error = file_->WriteAt(0, HeaderBytes(header)); error && !error_) {
      error_ = Error::Wrap("writing header", error);
    }
  }
  const std::string path = file_ ? file_->name() : std::string();
  file_.reset();
  if (removal_armed_) DisarmPartialFileRemoval();
  removal_armed_ = false;
  if (error_) return error_;
  return path;
}

void WavStreamWriter::Abandon() {
  if (done_) return;
  done_ = true;
  StopWriter(/*drop=*/true);
  queue_.clear();
  queued_bytes_ = 0;
  if (!file_) return;
  const std::string path = file_->name();
  file_.reset();
  // The caller reports why the stream failed; a file that cannot be removed
  // adds nothing to that.
  output_.file_system->Remove(path);
  if (removal_armed_) DisarmPartialFileRemoval();
  removal_armed_ = false;
}

}  // namespace tts
