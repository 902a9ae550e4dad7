#ifndef LLM_BASE_FILE_SYSTEM_H_
#define LLM_BASE_FILE_SYSTEM_H_

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "llm/base/error.h"

namespace tts {

// The distinguished error that CreateExclusive wraps when the path already
// exists. Always the same identity; recognise it with Is(), never by text.
const Error& FileAlreadyExists();

// The distinguished error Write returns when the system stored nothing and
// reported no cause (its text is "short write").
const Error& ShortWrite();

// A file open for writing. The destructor closes it, ignoring a close error.
// Not thread-safe: one user at a time.
class WritableFile {
 public:
  virtual ~WritableFile() = default;

  // Writes all `pieces`, whole and in order, after what was written before.
  // Returns "no error" when every byte is stored; otherwise an error such as
  // "write <name>: no space left on device" or ShortWrite(), in which case an
  // unknown prefix of the bytes may have been stored. The pieces are only
  // read during the call.
  virtual Error Write(std::span<const std::string_view> pieces) = 0;

  // Writes `data` over the bytes from `offset` on, without moving the place
  // where the next Write goes. Errors as for Write.
  virtual Error WriteAt(uint64_t offset, std::string_view data) = 0;

  // The path the file was opened with.
  virtual const std::string& name() const = 0;
};

// The file operations the client needs, behind an interface so that tests can
// inject faults.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates a new file at `path` and opens it for reading and writing: never
  // reuses or overwrites an existing file, not inherited by child processes,
  // permission bits 0600 before the umask. On success the caller owns the
  // returned file. On failure returns "open <path>: <cause>"; when the path
  // already exists the error wraps FileAlreadyExists().
  virtual Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path) = 0;

  // Removes the file at `path`. On failure returns "remove <path>: <cause>".
  virtual Error Remove(const std::string& path) = 0;
};

// The POSIX implementation. Thread-safe. The writev call, through which every
// write goes, can be replaced so that tests can make it fail, store less, or
// look at the descriptor.
class PosixFileSystem : public FileSystem {
 public:
  // Called like writev(2), errno included.
  using WritevFunction = std::function<ssize_t(int fd, const struct iovec* iov, int iovcnt)>;

  PosixFileSystem();
  explicit PosixFileSystem(WritevFunction writev);

  Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path) override;
  Error Remove(const std::string& path) override;

 private:
  WritevFunction writev_;
};

// The process-wide PosixFileSystem using the real writev. Thread-safe; lives
// until the process ends.
FileSystem& RealFileSystem();

}  // namespace tts

#endif  // LLM_BASE_FILE_SYSTEM_H_
