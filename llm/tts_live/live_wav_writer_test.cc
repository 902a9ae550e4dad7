/*
 * Tests LiveWavWriter on real files in a fresh directory and on a pipe, reading back the bytes it
 * wrote. One test compares the outputs with the expected header and samples; the other makes the
 * opener, the lack of audio and a full disk fail in turn, and counts the files left in the
 * directory.
 */
#include "llm/tts_live/live_wav_writer.h"

#include <dirent.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tts {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts at the highest byte and shifts: 48 1F 00 00 gives 0x1F48, that is 8008. The cast keeps a
// byte such as 0xFF from being sign-extended.
uint32_t U32At(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

std::string Header(const std::array<uint8_t, kWavHeaderSize>& h) {
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

class LiveWavWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tts_live_wav.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  int FilesInDir() const {
    int n = 0;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  }

  std::string dir_;
};

// A file gets the first audio's rate and, at Finish, its sizes; a pipe gets
// the largest sizes up front; the samples follow unchanged in both.
TEST_F(LiveWavWriterTest, WritesSamplesUnchangedUnderTheRightHeader) {
  // The length 4 is needed because the literal holds zero bytes, at which a C string would end.
  const std::string a("\x00\x00\x80\x3f", 4), b(8000, '\x11'), c(4, '\x7f');
  {
    LiveWavWriter file([&] { return OutputFile::NewTempWav(dir_); });
    ASSERT_FALSE(file.Open());
    EXPECT_FALSE(file.has_audio());
    ASSERT_FALSE(file.Append(22050, a));
    ASSERT_FALSE(file.Append(16000, b));  // a later rate changes nothing
    ASSERT_FALSE(file.Append(22050, ""));
    ASSERT_FALSE(file.Append(22050, c));
    // 4 + 8000 + 0 + 4 bytes: the empty piece adds nothing.
    EXPECT_EQ(file.audio_bytes(), 8008u);
    Result<std::string> path = file.Finish();
    ASSERT_TRUE(path.ok()) << path.error().text();
    EXPECT_EQ(ReadFile(*path), Header(WavHeader(8008, 22050)) + a + b + c);
  }
  {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Stream does not own the descriptor, so the test closes fds[1] itself. The few bytes written
    // fit in the pipe's buffer, so nothing blocks although no one reads yet.
    LiveWavWriter stream([&] { return Result<std::unique_ptr<OutputFile>>(OutputFile::Stream(fds[1], "stdout")); });
    ASSERT_FALSE(stream.Append(24000, a));
    ASSERT_FALSE(stream.Append(24000, c));
    Result<std::string> name = stream.Finish();
    ASSERT_TRUE(name.ok()) << name.error().text();
    close(fds[1]);
    std::string got(100, '\0');
    got.resize(static_cast<size_t>(read(fds[0], got.data(), got.size())));
    close(fds[0]);
    ASSERT_EQ(got.size(), kWavHeaderSize + 8);
    EXPECT_EQ(got.substr(0, 4), "RIFF");
    EXPECT_EQ(U32At(got, 4), 0xFFFFFFFFu);
    EXPECT_EQ(U32At(got, 24), 24000u);
    EXPECT_EQ(U32At(got, 40), 0xFFFFFFFFu);
    // Everything else as in a file's header.
    EXPECT_EQ(got.substr(8, 32), Header(WavHeader(0, 24000)).substr(8, 32));
    EXPECT_EQ(got.substr(kWavHeaderSize), a + c);
  }
}

// A failure to open or to write sticks, and no file stays behind; nor
// does a file that never got audio.
TEST_F(LiveWavWriterTest, FailuresStickAndLeaveNoFile) {
  {
    LiveWavWriter writer([] { return Result<std::unique_ptr<OutputFile>>(Error::New("creating temp file: nope")); });
    EXPECT_EQ(writer.Append(24000, "abcd").text(), "creating temp file: nope");
    EXPECT_EQ(writer.Append(24000, "abcd").text(), "creating temp file: nope");
    EXPECT_EQ(writer.Finish().error().text(), "creating temp file: nope");
  }
  {
    LiveWavWriter silent([&] { return OutputFile::NewTempWav(dir_); });
    ASSERT_FALSE(silent.Open());
    // Open alone already creates the file, so Finish has one to remove.
    EXPECT_EQ(FilesInDir(), 1);
    EXPECT_EQ(silent.Finish().error().text(), "no audio to write");
    EXPECT_EQ(FilesInDir(), 0);
  }
  // The disk fills up after the header and 4 bytes of samples.
  size_t room = kWavHeaderSize + 4;
  // Writes at most room bytes of the first piece, a short count the caller has to continue from,
  // and fails with ENOSPC once room is 0. The header and "abcd" use up all of it, so "efgh" is the
  // first write to fail.
  PosixFileSystem full([&](int fd, const struct iovec* iov, int) -> ssize_t {
    if (room == 0) {
      errno = ENOSPC;
      return -1;
    }
    const ssize_t written = write(fd, iov[0].iov_base, std::min(room, iov[0].iov_len));
    if (written > 0) room -= static_cast<size_t>(written);
    return written;
  });
  // full is declared before writer because the OutputFile keeps a pointer to it and uses it to
  // remove the file.
  LiveWavWriter writer([&] { return OutputFile::NewTempWav(dir_, full); });
  ASSERT_FALSE(writer.Append(24000, "abcd"));
  EXPECT_EQ(FilesInDir(), 1);
  const Error err = writer.Append(24000, "efgh");
  EXPECT_EQ(err.text().substr(0, 19), "writing data: write") << err.text();
  EXPECT_NE(err.text().find("no space left on device"), std::string::npos) << err.text();
  EXPECT_EQ(writer.Append(24000, "ijkl").text(), err.text());
  EXPECT_EQ(writer.Finish().error().text(), err.text());
  EXPECT_EQ(FilesInDir(), 0);
}

}  // namespace
}  // namespace tts
