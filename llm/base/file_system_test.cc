/*
 * Checks PosixFileSystem and the shared RealFileSystem() against real files in a per-test
 * temporary directory. A typical test creates a file with CreateExclusive, writes pieces through
 * the returned WritableFile, destroys that handle and reads the bytes back by a separate stream.
 * Several tests pass a replacement for writev to the constructor, to count calls, look at the
 * descriptor or inject failures. An Error converts to true when something failed, so EXPECT_FALSE
 * around Write, WriteAt or Remove asserts success.
 */
#include "llm/base/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tts {
namespace {

// A file that cannot be opened gives an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test a fresh directory of its own, removed afterwards.
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "/file_system_test_XXXXXX";
    // mkdtemp replaces the X characters in place, so it gets the string's own buffer, and dir_ is
    // set only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "mkdtemp failed, errno " << errno;
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(FileSystemTest, CreatesNewFileThatWritesAreStoredIn) {
  PosixFileSystem file_system;
  const std::string path = Path("new.bin");
  Result<std::unique_ptr<WritableFile>> file = file_system.CreateExclusive(path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(file.value()->name(), path);
  // The empty piece in the middle must add nothing and must not end the write early.
  const std::vector<std::string_view> first = {"ab", "", "cde"};
  const std::vector<std::string_view> second = {"fg"};
  EXPECT_FALSE(file.value()->Write(first));
  EXPECT_FALSE(file.value()->Write(second));
  // The handle is destroyed first, so the content is checked after the file has been closed.
  file.value().reset();
  EXPECT_EQ(ReadWholeFile(path), "abcdefg");
}

TEST_F(FileSystemTest, NeverOpensAnExistingFile) {
  const std::string path = Path("taken.bin");
  { std::ofstream(path) << "keep"; }
  Result<std::unique_ptr<WritableFile>> file = RealFileSystem().CreateExclusive(path);
  ASSERT_FALSE(file.ok());
  // Callers tell this case from other open failures by identity; the message text is checked
  // separately.
  EXPECT_TRUE(file.error().Is(FileAlreadyExists()));
  EXPECT_EQ(file.error().text(), "open " + path + ": file already exists");
  EXPECT_EQ(ReadWholeFile(path), "keep");
}

TEST_F(FileSystemTest, ReportsOtherOpenFailuresWithLowerCaseCause) {
  // The directory "missing" is never created, so the open fails for a reason other than an
  // existing file.
  const std::string path = Path("missing/file.bin");
  Result<std::unique_ptr<WritableFile>> file = RealFileSystem().CreateExclusive(path);
  ASSERT_FALSE(file.ok());
  EXPECT_FALSE(file.error().Is(FileAlreadyExists()));
  EXPECT_EQ(file.error().text(), "open " + path + ": no such file or directory");
}

// The descriptor is seen through the writev hook, which forwards to the real call.
TEST_F(FileSystemTest, OpensReadWriteCloseOnExecAndClosesOnDestruction) {
  // Stays -1 unless the hook runs, which the ASSERT_GE after the write checks before the
  // descriptor is used.
  int seen_fd = -1;
  PosixFileSystem file_system([&](int fd, const struct iovec* iov, int iovcnt) {
    seen_fd = fd;
    return ::writev(fd, iov, iovcnt);
  });
  Result<std::unique_ptr<WritableFile>> file = file_system.CreateExclusive(Path("flags.bin"));
  ASSERT_TRUE(file.ok()) << file.error().text();
  const std::string_view piece = "x";
  // The braces hold a pointer and a count, which passes a single piece without building a vector.
  ASSERT_FALSE(file.value()->Write({&piece, 1}));
  ASSERT_GE(seen_fd, 0);
  const int fd_flags = fcntl(seen_fd, F_GETFD);
  ASSERT_NE(fd_flags, -1);
  EXPECT_TRUE(fd_flags & FD_CLOEXEC);
  const int status_flags = fcntl(seen_fd, F_GETFL);
  ASSERT_NE(status_flags, -1);
  // F_GETFL returns other status bits too, so O_ACCMODE masks out all but the access mode.
  EXPECT_EQ(status_flags & O_ACCMODE, O_RDWR);

  file.value().reset();
  // Clearing errno first makes sure that EBADF comes from this fcntl call, which fails because the
  // number no longer names an open descriptor.
  errno = 0;
  EXPECT_EQ(fcntl(seen_fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FileSystemTest, SplitsManyPiecesIntoCallsOfAtMostIovMax) {
  // sysconf gives -1 when there is no fixed limit, and the test then stops at the assertion.
  const long iov_max = sysconf(_SC_IOV_MAX);
  ASSERT_GT(iov_max, 0);
  // Pieces of varying length (some empty), each byte telling where it belongs.
  std::vector<std::string> storage;
  std::string expected;
  // Piece lengths cycle through 0 to 4. With a limit of 1024 there are 3079 pieces, of which 616
  // are empty.
  for (long i = 0; i < 3 * iov_max + 7; ++i) {
    std::string piece;
    // Piece 7 has length 2 and reads "hi", so lost or reordered pieces show up in the comparison.
    for (long j = 0; j < i % 5; ++j) piece += static_cast<char>('a' + (i + j) % 26);
    expected += piece;
    storage.push_back(std::move(piece));
  }
  // The views point into the strings in storage, so they are made only once storage has stopped
  // growing.
  const std::vector<std::string_view> pieces(storage.begin(), storage.end());

  int calls = 0;
  int largest_iovcnt = 0;
  PosixFileSystem file_system([&](int fd, const struct iovec* iov, int iovcnt) {
    ++calls;
    largest_iovcnt = std::max(largest_iovcnt, iovcnt);
    return ::writev(fd, iov, iovcnt);
  });
  const std::string path = Path("many.bin");
  Result<std::unique_ptr<WritableFile>> file = file_system.CreateExclusive(path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_FALSE(file.value()->Write(pieces));
  file.value().reset();

  // Holds even if empty pieces are skipped: with a limit of 1024, the 2463 non-empty ones still
  // need three calls.
  EXPECT_GE(calls, 3);
  EXPECT_LE(largest_iovcnt, iov_max);
  EXPECT_EQ(ReadWholeFile(path), expected);
}

// A system that stores at most 3 bytes per call and is interrupted on every
// other call must still end with every byte stored once, in order.
TEST_F(FileSystemTest, ResumesAfterPartialWritesAndInterruptions) {
  int calls = 0;
  PosixFileSystem file_system([&](int fd, const struct iovec* iov, int iovcnt) -> ssize_t {
    // Odd calls fail and even calls store, so the very first attempt is already interrupted.
    if (++calls % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    EXPECT_GT(iovcnt, 0);
    struct iovec first = iov[0];
    // Only the first entry is used, cut to 3 bytes, so "0123456" takes three storing calls: "012",
    // "345" and "6". An empty first entry would store nothing and return 0, so Write has to step
    // past empty pieces itself.
    first.iov_len = std::min<size_t>(first.iov_len, 3);
    return ::writev(fd, &first, 1);
  });
  const std::string path = Path("partial.bin");
  Result<std::unique_ptr<WritableFile>> file = file_system.CreateExclusive(path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  const std::vector<std::string_view> pieces = {"0123456", "", "78", "9abcdefghij", "k"};
  EXPECT_FALSE(file.value()->Write(pieces));
  file.value().reset();
  EXPECT_EQ(ReadWholeFile(path), "0123456789abcdefghijk");
}

TEST_F(FileSystemTest, ReportsWriteFailures) {
  struct Case {
    const char* label;
    ssize_t result;
    int error_number;
    std::string expected_suffix;  // after "write <path>: ", or the whole text when short
    bool is_short_write;
  };
  const Case cases[] = {
      {"no space", -1, ENOSPC, "no space left on device", false},
      {"io error", -1, EIO, "input/output error", false},
      {"stored nothing", 0, 0, "short write", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PosixFileSystem file_system([&](int, const struct iovec*, int) -> ssize_t {
      // Set right before returning, as the real call would leave it. The zero result is not an
      // error from the system, so its errno of 0 must not appear in the message.
      errno = c.error_number;
      return c.result;
    });
    // The position in the array gives each case its own file, since CreateExclusive refuses a name
    // already taken.
    const std::string path = Path(std::string("fault_") + std::to_string(&c - cases));
    Result<std::unique_ptr<WritableFile>> file = file_system.CreateExclusive(path);
    ASSERT_TRUE(file.ok()) << file.error().text();
    const std::string_view piece = "data";
    const Error error = file.value()->Write({&piece, 1});
    ASSERT_TRUE(error);
    EXPECT_EQ(error.Is(ShortWrite()), c.is_short_write);
    EXPECT_EQ(error.text(), c.is_short_write ? c.expected_suffix : "write " + path + ": " + c.expected_suffix);
  }
}

TEST_F(FileSystemTest, WriteAtOverwritesInPlaceAndLaterWritesStillAppend) {
  PosixFileSystem file_system;
  const std::string path = Path("patched.bin");
  Result<std::unique_ptr<WritableFile>> file = file_system.CreateExclusive(path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  const std::string_view head = "0000body";
  ASSERT_FALSE(file.value()->Write({&head, 1}));
  // Replaces the first 4 of 8 bytes. The next Write must then continue at offset 8, not at offset
  // 4 where the patch ended.
  EXPECT_FALSE(file.value()->WriteAt(0, "HEAD"));
  const std::string_view tail = "+tail";
  EXPECT_FALSE(file.value()->Write({&tail, 1}));
  file.value().reset();
  EXPECT_EQ(ReadWholeFile(path), "HEADbody+tail");
}

TEST_F(FileSystemTest, WriteAtGoesThroughTheReplaceableWritev) {
  bool fail = false;
  PosixFileSystem file_system([&](int fd, const struct iovec* iov, int iovcnt) -> ssize_t {
    if (!fail) return ::writev(fd, iov, iovcnt);
    errno = EIO;
    return -1;
  });
  const std::string path = Path("patch_fails.bin");
  Result<std::unique_ptr<WritableFile>> file = file_system.CreateExclusive(path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  const std::string_view body = "abcdef";
  ASSERT_FALSE(file.value()->Write({&body, 1}));
  fail = true;
  // A failed patch is reported with the same "write <path>" prefix as a failed append.
  EXPECT_EQ(file.value()->WriteAt(2, "XY").text(), "write " + path + ": input/output error");
  fail = false;
  // After the failed patch the file must still append: "g" lands at offset 6 and bytes 2 and 3
  // keep "cd".
  const std::string_view more = "g";
  EXPECT_FALSE(file.value()->Write({&more, 1}));
  file.value().reset();
  EXPECT_EQ(ReadWholeFile(path), "abcdefg");
}

TEST_F(FileSystemTest, RemovesAFileAndReportsWhatCannotBeRemoved) {
  const std::string path = Path("doomed.bin");
  { std::ofstream(path) << "x"; }
  EXPECT_FALSE(RealFileSystem().Remove(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  // The second removal finds nothing and must report that rather than succeed quietly.
  EXPECT_EQ(RealFileSystem().Remove(path).text(), "remove " + path + ": no such file or directory");
}

}  // namespace
}  // namespace tts
