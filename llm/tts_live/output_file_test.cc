/*
 * Exercises OutputFile against a real directory and a real pipe, judging results by what the file
 * system holds rather than by the object's own state. The fixture gives each test a fresh
 * directory, and Names lists what is in it, so a leftover partial file shows up as an extra name.
 * An Error converts to true when it holds a failure, so ASSERT_FALSE around a write means that it
 * succeeded.
 */
#include "llm/tts_live/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace tts {
namespace {

// Reads in binary so that bytes compare exactly. A file that cannot be opened reads as an empty
// string, not as a failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class OutputFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char pattern[] = "/tmp/tts_live_output.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Includes hidden names, which the partial files of Replacing have. Sorted because readdir
  // promises no order; a directory that cannot be opened gives an empty list.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

// The named file keeps what it held until the new one is complete, takes
// the new content only at Commit, and nothing else stays beside it.
TEST_F(OutputFileTest, ReplacingFileAppearsWholeAtCommitOnly) {
  const std::string path = dir_ + "/talk.wav";
  std::ofstream(path) << "old";
  // The umask belongs to the whole process, so it is pinned for the mode check below and put back
  // afterwards: 0666 less 022 is 0644.
  const mode_t old_mask = umask(022);
  // The discarding pass comes first: it must leave "old" in place, which the committing pass then
  // needs as its starting content.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    auto file = OutputFile::Replacing(path);
    ASSERT_TRUE(file.ok()) << file.error().text();
    ASSERT_FALSE((*file)->Write("head-body"));
    // Overwrites bytes 0 to 3 of the nine already written, turning "head-body" into "HEAD-body".
    ASSERT_FALSE((*file)->WriteAt(0, "HEAD"));
    // The earlier file and the partial one. '.' sorts before 't', so the hidden name is
    // Names()[0].
    ASSERT_EQ(Names().size(), 2u);
    EXPECT_TRUE(std::regex_match(Names()[0], std::regex(R"(\.talk\.wav\.\d+\.part)"))) << Names()[0];
    EXPECT_EQ(ReadFile(path), "old");
    if (commit) {
      Result<std::string> done = (*file)->Commit();
      ASSERT_TRUE(done.ok()) << done.error().text();
      EXPECT_EQ(*done, path);
      EXPECT_EQ(ReadFile(path), "HEAD-body");
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    } else {
      file->reset();  // the destructor discards
      EXPECT_EQ(ReadFile(path), "old");
    }
    EXPECT_EQ(Names(), std::vector<std::string>{"talk.wav"});
  }
  umask(old_mask);

  // The hidden file is created in the target's directory, so a missing directory fails here
  // already and not at Commit.
  auto nowhere = OutputFile::Replacing(dir_ + "/missing/talk.wav");
  ASSERT_FALSE(nowhere.ok());
  EXPECT_TRUE(
      std::regex_match(nowhere.error().text(),
                       std::regex("open " + dir_ + R"(/missing/\.talk\.wav\.\d+\.part: no such file or directory)")))
      << nowhere.error().text();
}

// A temporary WAV is written under its final name; uncommitted files of
// both kinds go when the process is about to end, committed ones stay.
TEST_F(OutputFileTest, PartialFilesAreRemovedCommittedOnesStay) {
  auto kept = OutputFile::NewTempWav(dir_);
  auto partial_temp = OutputFile::NewTempWav(dir_);
  auto partial_named = OutputFile::Replacing(dir_ + "/named.vtt");
  // All three stay open together, so the two temporary files must also have received different
  // names.
  ASSERT_TRUE(kept.ok() && partial_temp.ok() && partial_named.ok());
  ASSERT_FALSE((*kept)->Write("kept"));
  Result<std::string> kept_path = (*kept)->Commit();
  ASSERT_TRUE(kept_path.ok());
  EXPECT_TRUE(std::regex_match(*kept_path, std::regex(dir_ + R"(/tts_output_\d+\.wav)"))) << *kept_path;
  // The committed WAV, the uncommitted WAV and the hidden part of named.vtt.
  EXPECT_EQ(Names().size(), 3u);

  // Called while both uncommitted objects are still alive, as at an abrupt end when no destructor
  // would run.
  RemovePartialOutputFiles();
  EXPECT_EQ(Names(), std::vector<std::string>{kept_path->substr(dir_.size() + 1)});
  EXPECT_EQ(ReadFile(*kept_path), "kept");
}

// A stream is written as it goes, cannot seek, and says which stream
// failed.
TEST_F(OutputFileTest, StreamWritesThroughAndNamesItsFailure) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto stream = OutputFile::Stream(fds[1], "standard output");
  EXPECT_FALSE(stream->seekable());
  ASSERT_FALSE(stream->Write("abc"));
  // Zeroed and one byte longer than the read, so the text stays terminated.
  char got[4] = {};
  ASSERT_EQ(read(fds[0], got, 3), 3);
  EXPECT_EQ(std::string(got), "abc");
  // True means an error here: a pipe has no offset to write at.
  EXPECT_TRUE(stream->WriteAt(0, "x"));

  // With the only reading end closed, the next write fails with EPIPE.
  close(fds[0]);
  struct sigaction ignore {
  }, previous{};
  // By default SIGPIPE would end the test process before the write could return its error. The
  // earlier disposition comes back right after the write.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  const Error broken = stream->Write("more");
  sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(broken.text(), "write standard output: broken pipe");
  Result<std::string> name = stream->Commit();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "standard output");
  // F_GETFD gives -1 for a closed descriptor, so this shows that Commit left it open; the test
  // closes it itself.
  EXPECT_NE(fcntl(fds[1], F_GETFD), -1) << "a stream is not the file's to close";
  close(fds[1]);
}

}  // namespace
}  // namespace tts
