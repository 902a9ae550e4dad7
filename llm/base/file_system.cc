#include "llm/base/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <utility>
#include <vector>

namespace tts {
namespace {

// Bytes per writev call. Some systems (macOS) refuse calls over 2^31 - 1
// bytes; and for a large file, calls of a few hundred KiB were measured
// markedly faster than calls of several MiB (173 MB of audio in 4800-byte
// pieces: about 400 ms against 630 ms on the reference machine).
constexpr size_t kMaxBytesPerCall = size_t{1} << 18;

Error SystemError(int errno_value) { return Error::New(ErrnoText(errno_value)); }

size_t MaxIovecsPerCall() {
  static const size_t kMax = [] {
    const long limit = sysconf(_SC_IOV_MAX);
    // 16 is the least any POSIX system allows.
    return limit > 0 ? static_cast<size_t>(limit) : size_t{16};
  }();
  return kMax;
}

class PosixWritableFile : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string name, PosixFileSystem::WritevFunction writev)
      : fd_(fd), name_(std::move(name)), writev_(std::move(writev)) {}
  PosixWritableFile(const PosixWritableFile&) = delete;
  PosixWritableFile& operator=(const PosixWritableFile&) = delete;
  ~PosixWritableFile() override { ::close(fd_); }

  Error Write(std::span<const std::string_view> pieces) override;
  Error WriteAt(uint64_t offset, std::string_view data) override;
  const std::string& name() const override { return name_; }

 private:
  const int fd_;
  const std::string name_;
  // A copy, so the file may outlive the file system that opened it.
  const PosixFileSystem::WritevFunction writev_;
};

Error PosixWritableFile::Write(std::span<const std::string_view> pieces) {
  // The next byte to write is pieces[index][offset].
  size_t index = 0;
  size_t offset = 0;
  std::vector<struct iovec> iov;
  iov.reserve(std::min(pieces.size(), MaxIovecsPerCall()));
  for (;;) {
    while (index < pieces.size() && offset == pieces[index].size()) {
      ++index;
      offset = 0;
    }
    if (index == pieces.size()) return Error();

    iov.clear();
    size_t batch_bytes = 0;
    for (size_t i = index, skip = offset;
         i < pieces.size() && iov.size() < MaxIovecsPerCall() && batch_bytes < kMaxBytesPerCall; ++i, skip = 0) {
      const size_t length = std::min(pieces[i].size() - skip, kMaxBytesPerCall - batch_bytes);
      if (length == 0) continue;
      iov.push_back({const_cast<char*>(pieces[i].data() + skip), length});
      batch_bytes += length;
    }

    const ssize_t written = writev_(fd_, iov.data(), static_cast<int>(iov.size()));
    if (written < 0) {
      const int cause = errno;
      if (cause == EINTR) continue;
      return Error::Wrap("write " + name_, SystemError(cause));
    }
    if (written == 0) return ShortWrite();

    // Never trust a count beyond what was handed over.
    size_t left = std::min(static_cast<size_t>(written), batch_bytes);
    while (left > 0) {
      const size_t rest_of_piece = pieces[index].size() - offset;
      if (left < rest_of_piece) {
        offset += left;
        left = 0;
      } else {
        left -= rest_of_piece;
        ++index;
        offset = 0;
      }
    }
  }
}

Error PosixWritableFile::WriteAt(uint64_t offset, std::string_view data) {
  // A seek around Write rather than pwrite, so that every write goes through
  // the one replaceable writev.
  const off_t resume = ::lseek(fd_, 0, SEEK_CUR);
  if (resume < 0 || ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Error::Wrap("seek " + name_, SystemError(errno));
  }
  Error error = Write({&data, 1});
  if (::lseek(fd_, resume, SEEK_SET) < 0 && !error) error = Error::Wrap("seek " + name_, SystemError(errno));
  return error;
}

}  // namespace

const Error& FileAlreadyExists() {
  static const Error kFileAlreadyExists = Error::New("file already exists");
  return kFileAlreadyExists;
}

const Error& ShortWrite() {
  static const Error kShortWrite = Error::New("short write");
  return kShortWrite;
}

PosixFileSystem::PosixFileSystem() : PosixFileSystem(&::writev) {}

PosixFileSystem::PosixFileSystem(WritevFunction writev) : writev_(std::move(writev)) {}

Result<std::unique_ptr<WritableFile>> PosixFileSystem::CreateExclusive(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int cause = errno;
    return Error::Wrap("open " + path, cause == EEXIST ? FileAlreadyExists() : SystemError(cause));
  }
  return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(fd, path, writev_));
}

Error PosixFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::Wrap("remove " + path, SystemError(errno));
  return Error();
}

FileSystem& RealFileSystem() {
  // Never destroyed, so files may be used until the process ends.
  static PosixFileSystem* const kRealFileSystem = new PosixFileSystem();
  return *kRealFileSystem;
}

}  // namespace tts
