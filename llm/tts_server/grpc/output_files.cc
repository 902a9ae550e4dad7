/*
 * Bounds written files by total bytes and by age, with one queue behind one mutex. Add trims for
 * size on the caller's thread, while a background thread sleeps until the front file's age runs
 * out. Both delete through RemoveOldest, and changed_ wakes the thread after an Add or for
 * destruction.
 */
#include "llm/tts_server/grpc/output_files.h"

#include <unistd.h>

#include <cerrno>

#include "llm/base/error.h"
#include "llm/base/format.h"

namespace tts_server {

// expiry_ is declared last, so the thread starts only once the members it uses are built.
OutputFiles::OutputFiles(uint64_t max_bytes, std::chrono::seconds max_age, tts::Logger& log)
    : max_bytes_(max_bytes), max_age_(max_age), log_(log), expiry_([this] { Expire(); }) {}

OutputFiles::~OutputFiles() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  expiry_.join();
}

void OutputFiles::Add(const std::string& path, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Taking the time under the lock keeps the queue in time order, so Expire need only look at the
  // front.
  files_.push_back({path, bytes, Clock::now()});
  // With a limit of 100, adding 50 to files of 60 and 30 makes 140; dropping the 60 leaves 80.
  total_ += bytes;
  while (total_ > max_bytes_ && files_.size() > 1) RemoveOldest();
  changed_.notify_all();
}

size_t OutputFiles::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return files_.size();
}

uint64_t OutputFiles::total_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

void OutputFiles::RemoveOldest() {
  const File oldest = files_.front();
  files_.pop_front();
  total_ -= oldest.bytes;
  // Gone already (a client removed it after playing) is fine.
  if (unlink(oldest.path.c_str()) != 0 && errno != ENOENT) {
    log_.Print("cannot remove " + tts::Quote(oldest.path) + ": " + tts::ErrnoText(errno));
  }
}

void OutputFiles::Expire() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (files_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const Clock::time_point due = files_.front().written + max_age_;
    if (Clock::now() < due) {
      // The wait releases mu_, so Add may have removed this front file meanwhile; looping reads
      // the front afresh.
      changed_.wait_until(lock, due);
      continue;
    }
    RemoveOldest();
  }
}

}  // namespace tts_server
