/*
 * Provides output in three forms: a temp file that stays under its own name, a hidden file renamed
 * over its target, and a borrowed descriptor. Writes go through file_ until Commit or Discard
 * closes it; whichever comes first sets settled_, so the destructor's Discard does nothing after a
 * Commit. Files with a partial path are also listed in a registry behind one mutex, from which
 * RemovePartialOutputFiles deletes them without touching their owners.
 */
#include "llm/tts_live/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace tts {
namespace {

// The partial files of all OutputFiles, by owner.
std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}
// Never deleted, so it can still be used while static objects are destroyed. Callers hold
// RegistryMutex.
std::map<const OutputFile*, std::string>& Registry() {
  static auto* partial = new std::map<const OutputFile*, std::string>;
  return *partial;
}

// A descriptor written with write and pwrite; closed at the end when owned.
class FdFile final : public WritableFile {
 public:
  FdFile(int fd, std::string name, bool owned) : fd_(fd), name_(std::move(name)), owned_(owned) {}
  ~FdFile() override {
    if (owned_) close(fd_);
  }

  Error Write(std::span<const std::string_view> pieces) override {
    for (std::string_view piece : pieces) {
      while (!piece.empty()) {
        // write may take only part: if 4 of 10 bytes go out, the loop goes on with the other 6.
        const ssize_t n = write(fd_, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::New("write " + name_ + ": " + ErrnoText(errno));
        if (n == 0) return ShortWrite();
        piece.remove_prefix(static_cast<size_t>(n));
      }
    }
    return Error();
  }

  Error WriteAt(uint64_t offset, std::string_view data) override {
    while (!data.empty()) {
      // pwrite leaves the descriptor's position alone, so a later Write still goes on where the
      // last one stopped.
      const ssize_t n = pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::New("write " + name_ + ": " + ErrnoText(errno));
      if (n == 0) return ShortWrite();
      data.remove_prefix(static_cast<size_t>(n));
      offset += static_cast<uint64_t>(n);
    }
    return Error();
  }

  const std::string& name() const override { return name_; }

 private:
  const int fd_;
  const std::string name_;
  const bool owned_;
};

// The slash stays with the directory, so the parts can be joined as they are: "out/a.wav" gives
// "out/" and "a.wav", while "a.wav" gives "" and "a.wav".
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

Result<std::unique_ptr<OutputFile>> OutputFile::NewTempWav(const std::string& temp_dir, FileSystem& file_system,
                                                           RandomSource random) {
  Result<std::unique_ptr<WritableFile>> created = CreateWavTempFile(file_system, random, temp_dir);
  if (!created.ok()) return created.error();
  std::unique_ptr<OutputFile> out(new OutputFile);
  out->file_ = std::move(created).value();
  // Only the address is kept, and Discard uses it, so file_system has to outlive the OutputFile.
  out->file_system_ = &file_system;
  out->partial_path_ = out->file_->name();
  out->final_path_ = out->partial_path_;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry()[out.get()] = out->partial_path_;
  return out;
}

Result<std::unique_ptr<OutputFile>> OutputFile::Replacing(const std::string& path) {
  const auto [dir, base] = SplitPath(path);
  Error last;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Placed in the target's own directory, since rename cannot cross file systems: with the
    // number 7, "out/a.wav" is first written as "out/.a.wav.7.part".
    const std::string hidden = dir + "." + base + "." + std::to_string(DefaultTempNameRandom()) + ".part";
    // O_EXCL refuses a name that exists, so no other file is overwritten; the loop then draws a
    // new number, for at most 100 attempts.
    const int fd = open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      last = Error::New("open " + hidden + ": " + ErrnoText(errno));
      if (errno == EEXIST) continue;
      return last;
    }
    std::unique_ptr<OutputFile> out(new OutputFile);
    out->file_ = std::make_unique<FdFile>(fd, hidden, /*owned=*/true);
    out->partial_path_ = hidden;
    out->final_path_ = path;
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry()[out.get()] = hidden;
    return out;
  }
  return last;
}

std::unique_ptr<OutputFile> OutputFile::Stream(int fd, std::string name) {
  std::unique_ptr<OutputFile> out(new OutputFile);
  // No partial path is set, so nothing is registered and Commit and Discard have no file to rename
  // or remove.
  out->file_ = std::make_unique<FdFile>(fd, name, /*owned=*/false);
  out->final_path_ = std::move(name);
  out->seekable_ = false;
  return out;
}

OutputFile::~OutputFile() { Discard(); }

Error OutputFile::Write(std::string_view data) {
  if (!file_) return Error::New("write " + final_path_ + ": file closed");
  return file_->Write({&data, 1});
}

Error OutputFile::WriteAt(uint64_t offset, std::string_view data) {
  if (!seekable_) return Error::New("write " + final_path_ + ": cannot seek");
  if (!file_) return Error::New("write " + final_path_ + ": file closed");
  return file_->WriteAt(offset, data);
}

Result<std::string> OutputFile::Commit() {
  file_.reset();
  if (settled_) return final_path_;
  settled_ = true;
  if (partial_path_.empty()) return final_path_;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  // Under the lock, so that RemovePartialOutputFiles sees the file either
  // partial or in place.
  Registry().erase(this);
  if (partial_path_ != final_path_ && std::rename(partial_path_.c_str(), final_path_.c_str()) != 0) {
    // The error is built before unlink, which may change errno.
    const Error err = Error::New("rename " + final_path_ + ": " + ErrnoText(errno));
    unlink(partial_path_.c_str());
    return err;
  }
  return final_path_;
}

void OutputFile::Discard() {
  file_.reset();
  if (settled_) return;
  settled_ = true;
  if (partial_path_.empty()) return;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().erase(this);
  // Whoever discards reports why; a file that will not go adds nothing.
  if (file_system_ != nullptr) {
    file_system_->Remove(partial_path_);
  } else {
    unlink(partial_path_.c_str());
  }
}

// Takes a mutex, so it must run on an ordinary thread and not inside a signal handler. The files
// may still be open; unlink only takes away their names.
void RemovePartialOutputFiles() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  for (const auto& [owner, path] : Registry()) unlink(path.c_str());
  Registry().clear();
}

}  // namespace tts
