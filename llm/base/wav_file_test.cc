/*
 * Tests the WAV header, the naming of temporary files and saveWav, mostly by reading back real
 * files. Header tests compare bytes and wrapped sizes directly. SaveWavTest gives each of its
 * tests a private directory and points TMPDIR at it, so the short saveWav can be run as callers
 * use it. Where a test needs known file names it passes ScriptedRandom to the long saveWav, and
 * where it needs a failing write it passes a PosixFileSystem with its own write function.
 */
#include "llm/base/wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "llm/base/audio_buffer.h"
#include "llm/base/file_system.h"

namespace tts {
namespace {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each char goes through uint8_t first: where char is signed, a byte such as 0xE0 would otherwise
// widen to 0xFFFFFFE0 and spoil the upper bits.
uint32_t ReadU32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

std::string AsString(const std::array<uint8_t, kWavHeaderSize>& header) {
  return std::string(reinterpret_cast<const char*>(header.data()), header.size());
}

// `size` bytes of a pattern that differs between seeds, so misordered chunks show.
std::string Chunk(size_t size, int seed) {
  std::string chunk(size, '\0');
  // The first byte is 31 for seed 1, 62 for seed 2 and 93 for seed 3. The remainder by 251 also
  // gives values above 127, so bytes with the top bit set are covered.
  for (size_t i = 0; i < size; ++i) chunk[i] = static_cast<char>((i * 7 + seed * 31) % 251);
  return chunk;
}

// A random source that replays `values`, then repeats the last one; counts calls.
struct ScriptedRandom {
  std::vector<uint32_t> values;
  int calls = 0;
  // The returned source points at this object, which must outlive it and stay in place. `values`
  // must not be empty, since size() - 1 would wrap.
  RandomSource Source() {
    return [this] {
      // With values {7, 7, 9} the calls give 7, 7, 9 and then 9 for ever; `calls` goes on counting
      // past the end.
      const size_t i = std::min<size_t>(calls++, values.size() - 1);
      return values[i];
    };
  }
};

TEST(AudioBuffer, TakesChunksOverWithoutCopying) {
  AudioBuffer audio;
  std::string first = Chunk(4800, 1);
  std::string second = Chunk(2400, 2);
  // The addresses are taken before the moves. Strings this long keep their bytes on the heap, so a
  // move hands over the same buffer and the addresses can be compared afterwards.
  const char* const first_bytes = first.data();
  const char* const second_bytes = second.data();
  audio.Append(std::move(first));
  // An empty chunk adds no piece: three appends leave two pieces, 4800 + 2400 = 7200 bytes.
  audio.Append(std::string());
  audio.Append(std::move(second));

  EXPECT_EQ(audio.size(), 7200u);
  ASSERT_EQ(audio.pieces().size(), 2u);
  // The pieces are the very buffers handed in.
  EXPECT_EQ(audio.pieces()[0].data(), first_bytes);
  EXPECT_EQ(audio.pieces()[1].data(), second_bytes);
  EXPECT_EQ(audio.pieces()[0], Chunk(4800, 1));
  EXPECT_EQ(audio.pieces()[1], Chunk(2400, 2));
}

TEST(WavHeader, MatchesTheLayoutByteForByte) {
  // Written out as bytes instead of being read with ReadU32, so a byte-order mistake shared by
  // writer and reader cannot cancel out. For example 12036 is 0x2F04, stored as 04 2F 00 00.
  const uint8_t expected[kWavHeaderSize] = {
      'R',  'I',  'F',  'F',  0x04, 0x2F, 0x00, 0x00,               // 12036
      'W',  'A',  'V',  'E',  'f',  'm',  't',  ' ',  16, 0, 0, 0,  // fmt chunk size
      3,    0,                                                      // IEEE float
      1,    0,                                                      // mono
      0xC0, 0x5D, 0x00, 0x00,                                       // 24000
      0x00, 0x77, 0x01, 0x00,                                       // 96000
      4,    0,    32,   0,                                          // block align, bits
      'd',  'a',  't',  'a',  0xE0, 0x2E, 0x00, 0x00,               // 12000
  };
  const std::array<uint8_t, kWavHeaderSize> header = WavHeader(12000, 24000);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), expected));
}

TEST(WavHeader, WrapsSizesAndRatesModulo2To32) {
  struct Case {
    uint64_t audio_bytes;
    int32_t rate;
    uint32_t riff_size, stored_rate, byte_rate, data_size;
  };
  // Negative rates are stored as their bit pattern and the byte rate wraps after the
  // multiplication by 4: -1 gives 0xFFFFFFFF and 0xFFFFFFFC, while INT32_MIN gives 0x80000000 and
  // 2^33, which is 0 in 32 bits.
  const Case cases[] = {
      {0, 24000, 36, 24000, 96000, 0},
      {3, 8000, 39, 8000, 32000, 3},
      {12000, -1, 12036, 0xFFFFFFFFu, 0xFFFFFFFCu, 12000},
      {0, INT32_MIN, 36, 0x80000000u, 0, 0},
      {0, 0x40000001, 36, 0x40000001u, 4, 0},     // R*4 overflows 32 bits
      {0xFFFFFFFFull, 1, 35, 1, 4, 0xFFFFFFFFu},  // N + 36 overflows
      {(1ull << 32) + 5, 1, 41, 1, 4, 5},         // N beyond 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "N=" << c.audio_bytes << " R=" << c.rate);
    const std::string header = AsString(WavHeader(c.audio_bytes, c.rate));
    EXPECT_EQ(header.substr(0, 4), "RIFF");
    EXPECT_EQ(ReadU32(header, 4), c.riff_size);
    EXPECT_EQ(header.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(ReadU32(header, 24), c.stored_rate);
    EXPECT_EQ(ReadU32(header, 28), c.byte_rate);
    EXPECT_EQ(header.substr(36, 4), "data");
    EXPECT_EQ(ReadU32(header, 40), c.data_size);
  }
}

TEST(TempDirectory, FallsBackToTmpWhenUnsetOrEmpty) {
  const char* saved = std::getenv("TMPDIR");
  // Copied before the first change, because the pointer from getenv may stop being valid once the
  // variable is set or unset.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("TMPDIR");
  EXPECT_EQ(TempDirectory(), "/tmp");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(TempDirectory(), "/tmp");
  // The trailing slash and the relative form must come back untouched; joining with the file name
  // is where the separator is handled.
  setenv("TMPDIR", "some/dir/", 1);
  EXPECT_EQ(TempDirectory(), "some/dir/");
  if (restore) {
    setenv("TMPDIR", restore->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(NewSeededRandomSource, SourcesMadeTogetherDiffer) {
  // Two sources made within the same instant, as two processes started in
  // the same second would make them; a time-based seed gives equal streams.
  RandomSource a = NewSeededRandomSource();
  RandomSource b = NewSeededRandomSource();
  // Two draws from each source give 64 bits to compare, so equal pairs by pure chance are
  // practically impossible.
  const std::pair<uint32_t, uint32_t> from_a = {a(), a()};
  const std::pair<uint32_t, uint32_t> from_b = {b(), b()};
  EXPECT_NE(from_a, from_b);
}

// Gives each test a fresh directory as TMPDIR; restores TMPDIR afterwards.
class SaveWavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* saved = std::getenv("TMPDIR")) saved_tmpdir_ = saved;
    std::string pattern = ::testing::TempDir() + "/wav_file_test_XXXXXX";
    // mkdtemp replaces the X's inside `pattern` itself, so the directory's real name can be copied
    // to dir_ only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "mkdtemp failed, errno " << errno;
    dir_ = pattern;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  // TMPDIR goes back to its old state, including unset, so that later tests do not inherit a
  // directory that is about to be deleted.
  void TearDown() override {
    if (saved_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  // Empty when TMPDIR was not set at all, which differs from set to an empty string.
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(SaveWavTest, WritesHeaderThenChunksInOrder) {
  AudioBuffer audio;
  audio.Append(Chunk(4800, 1));
  audio.Append(Chunk(4800, 2));
  audio.Append(Chunk(2400, 3));
  Result<std::string> path = saveWav(audio, 24000);
  ASSERT_TRUE(path.ok()) << path.error().text();

  const std::string contents = ReadWholeFile(path.value());
  // 44 bytes of header and 4800 + 4800 + 2400 = 12000 bytes of audio. The RIFF size below is 8
  // less than the whole file, 12036.
  ASSERT_EQ(contents.size(), 12044u);
  EXPECT_EQ(contents.substr(0, kWavHeaderSize), AsString(WavHeader(12000, 24000)));
  EXPECT_EQ(ReadU32(contents, 4), 12036u);
  EXPECT_EQ(ReadU32(contents, 24), 24000u);
  EXPECT_EQ(ReadU32(contents, 28), 96000u);
  EXPECT_EQ(ReadU32(contents, 40), 12000u);
  EXPECT_EQ(contents.substr(kWavHeaderSize), Chunk(4800, 1) + Chunk(4800, 2) + Chunk(2400, 3));
}

TEST_F(SaveWavTest, FileIsHeaderPlusExactlyTheAudio) {
  struct Case {
    std::vector<size_t> chunk_sizes;
    uint32_t riff_size;
  };
  // The RIFF size is 36 plus the chunks' total: 1 + 2 + 4 = 7 gives 43. Odd totals are the
  // interesting ones, because the file must end right after the last audio byte.
  const Case cases[] = {
      {{}, 36},   // no audio: the header alone
      {{3}, 39},  // odd length: no pad byte
      {{1, 2, 4}, 43},
  };
  for (const Case& c : cases) {
    AudioBuffer audio;
    std::string body;
    for (size_t i = 0; i < c.chunk_sizes.size(); ++i) {
      body += Chunk(c.chunk_sizes[i], static_cast<int>(i));
      // The chunk is made a second time because Append takes over the string it is given.
      audio.Append(Chunk(c.chunk_sizes[i], static_cast<int>(i)));
    }
    SCOPED_TRACE(testing::Message() << "N=" << body.size());
    Result<std::string> path = saveWav(audio, 16000);
    ASSERT_TRUE(path.ok()) << path.error().text();
    const std::string contents = ReadWholeFile(path.value());
    ASSERT_EQ(contents.size(), kWavHeaderSize + body.size());
    EXPECT_EQ(ReadU32(contents, 4), c.riff_size);
    EXPECT_EQ(contents.substr(kWavHeaderSize), body);
  }
}

TEST_F(SaveWavTest, NamesFileInTmpdirWithOneSeparator) {
  const std::regex name_pattern("tts_output_(0|[1-9][0-9]*)\\.wav");
  // Both spellings must lead to the same path prefix, with exactly one slash before the name.
  for (const std::string& tmpdir : {dir_, dir_ + "/"}) {
    SCOPED_TRACE("TMPDIR=" + tmpdir);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    Result<std::string> path = saveWav(AudioBuffer(), 24000);
    ASSERT_TRUE(path.ok()) << path.error().text();
    const std::string prefix = dir_ + "/";
    ASSERT_EQ(path.value().substr(0, prefix.size()), prefix);
    const std::string name = path.value().substr(prefix.size());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(name, match, name_pattern)) << name;
    // Parsed as unsigned long long, so that a number above 32 bits would be seen and fail here
    // instead of being cut down to fit.
    EXPECT_LE(std::stoull(match[1].str()), 0xFFFFFFFFull);
    EXPECT_TRUE(std::filesystem::is_regular_file(path.value()));
  }
}

TEST_F(SaveWavTest, NameIsTheDrawnNumberInPlainDecimal) {
  // Both ends of the range are included: the largest value would print as -1 if it were treated as
  // signed anywhere on the way.
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "tts_output_0.wav"}, {42, "tts_output_42.wav"}, {4294967295u, "tts_output_4294967295.wav"}};
  for (const auto& [number, name] : cases) {
    ScriptedRandom random{{number}};
    Result<std::string> path = saveWav(AudioBuffer(), 24000, RealFileSystem(), random.Source(), dir_);
    ASSERT_TRUE(path.ok()) << path.error().text();
    EXPECT_EQ(path.value(), dir_ + "/" + name);
  }
}

TEST_F(SaveWavTest, RelativeTmpdirGivesRelativePath) {
  const std::filesystem::path saved_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  std::filesystem::create_directory("rel");
  setenv("TMPDIR", "rel", 1);
  Result<std::string> path = saveWav(AudioBuffer(), 24000);
  // Checked while the working directory is still dir_, since the relative path resolves only from
  // there.
  const bool exists = path.ok() && std::filesystem::is_regular_file(path.value());
  // Restored before the assertions, because a failing ASSERT leaves the function at once and would
  // keep the whole process inside a directory that TearDown removes.
  std::filesystem::current_path(saved_cwd);

  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(path.value().rfind("rel/tts_output_", 0), 0u) << path.value();
  EXPECT_TRUE(exists);
}

TEST_F(SaveWavTest, CreatesFileWithMode0600) {
  // With the mask cleared, the file shows the very mode it was created with. A mask of 077 would
  // turn 0666 into 0600 and hide a wrong mode. The old mask is put back before any assertion can
  // return.
  const mode_t saved_umask = umask(0);
  Result<std::string> path = saveWav(AudioBuffer(), 24000);
  umask(saved_umask);
  ASSERT_TRUE(path.ok()) << path.error().text();
  struct stat info;
  ASSERT_EQ(stat(path.value().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(SaveWavTest, SkipsNamesThatAreTaken) {
  const std::string taken = dir_ + "/tts_output_7.wav";
  { std::ofstream(taken) << "keep"; }
  // The first two draws hit the existing file and the third is free, hence three calls and the
  // name with 9.
  ScriptedRandom random{{7, 7, 9}};
  AudioBuffer audio;
  audio.Append(Chunk(10, 1));
  Result<std::string> path = saveWav(audio, 24000, RealFileSystem(), random.Source(), dir_);
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(path.value(), dir_ + "/tts_output_9.wav");
  EXPECT_EQ(random.calls, 3);
  // The file that already had the name must be neither truncated nor overwritten.
  EXPECT_EQ(ReadWholeFile(taken), "keep");
  EXPECT_EQ(ReadWholeFile(path.value()).size(), kWavHeaderSize + 10);
}

TEST_F(SaveWavTest, GivesUpAfter10000TakenNames) {
  { std::ofstream(dir_ + "/tts_output_7.wav") << "keep"; }
  // A single value is repeated for ever, so each attempt meets the same taken name until the limit
  // ends the loop.
  ScriptedRandom random{{7}};
  Result<std::string> path = saveWav(AudioBuffer(), 24000, RealFileSystem(), random.Source(), dir_);
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().text(), "creating temp file: createtemp " + dir_ + "/tts_output_*.wav: file already exists");
  // The cause can still be recognised through both layers of added text.
  EXPECT_TRUE(path.error().Is(FileAlreadyExists()));
  EXPECT_EQ(random.calls, 10000);
  EXPECT_EQ(ReadWholeFile(dir_ + "/tts_output_7.wav"), "keep");
}

TEST_F(SaveWavTest, StopsAtOnceWhenTheDirectoryIsMissing) {
  const std::string missing = dir_ + "/missing";
  setenv("TMPDIR", missing.c_str(), 1);
  ScriptedRandom random{{5}};
  // The empty directory argument makes saveWav fall back to TMPDIR, which names the missing
  // directory here.
  Result<std::string> path = saveWav(AudioBuffer(), 24000, RealFileSystem(), random.Source(), "");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().text(),
            "creating temp file: open " + missing + "/tts_output_5.wav: no such file or directory");
  // One draw only: a missing directory is not a taken name, so no other number is tried.
  EXPECT_EQ(random.calls, 1);
}

// Faults are injected below the real file, so what stays on disk is real.
TEST_F(SaveWavTest, KeepsAndClosesFileWhenAWriteFails) {
  struct Case {
    const char* label;
    // Calls are counted from 1, so 0 never matches and means no fault.
    int failing_call;  // 1 = the header's write, 2 = the audio's
    ssize_t result;
    int error_number;
    std::string expected_text;  // "<path>" stands for the file's path
    // A failed header write leaves an empty file, a failed audio write leaves the 44 header bytes,
    // and the undisturbed run leaves 44 + 4 + 2 = 50.
    size_t bytes_left_on_disk;
  };
  const Case cases[] = {
      {"header", 1, -1, ENOSPC, "writing header: write <path>: no space left on device", 0},
      {"data", 2, -1, ENOSPC, "writing data: write <path>: no space left on device", kWavHeaderSize},
      {"data short", 2, 0, 0, "writing data: short write", kWavHeaderSize},
      {"none", 0, 0, 0, "", kWavHeaderSize + 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int calls = 0;
    int seen_fd = -1;
    // Takes the place of writev: it remembers the descriptor for the check at the end, fails the
    // chosen call and passes the others on to the system. The counting relies on one call for the
    // header and one for both audio chunks together.
    PosixFileSystem file_system([&](int fd, const struct iovec* iov, int iovcnt) -> ssize_t {
      seen_fd = fd;
      if (++calls == c.failing_call) {
        errno = c.error_number;
        return c.result;
      }
      return ::writev(fd, iov, iovcnt);
    });
    // The case's index gives the numbers 100 to 103, so the files kept by earlier cases do not
    // take the name of a later one.
    ScriptedRandom random{{static_cast<uint32_t>(100 + (&c - cases))}};
    const std::string expected_path = dir_ + "/tts_output_" + std::to_string(random.values[0]) + ".wav";
    AudioBuffer audio;
    audio.Append(Chunk(4, 1));
    audio.Append(Chunk(2, 2));

    Result<std::string> path = saveWav(audio, 24000, file_system, random.Source(), dir_);
    if (c.expected_text.empty()) {
      ASSERT_TRUE(path.ok()) << path.error().text();
      EXPECT_EQ(path.value(), expected_path);
    } else {
      ASSERT_FALSE(path.ok());
      std::string expected = c.expected_text;
      // Six is the length of "<path>". The short-write text has no such mark and stays as it is.
      if (size_t at = expected.find("<path>"); at != std::string::npos) expected.replace(at, 6, expected_path);
      EXPECT_EQ(path.error().text(), expected);
    }
    ASSERT_TRUE(std::filesystem::is_regular_file(expected_path));
    EXPECT_EQ(std::filesystem::file_size(expected_path), c.bytes_left_on_disk);
    ASSERT_GE(seen_fd, 0);
    errno = 0;
    // Asking for the flags of a closed descriptor fails with EBADF; success would mean that
    // saveWav had returned with the file still open.
    EXPECT_EQ(fcntl(seen_fd, F_GETFD), -1) << "file left open";
    EXPECT_EQ(errno, EBADF);
  }
}

TEST_F(SaveWavTest, ConcurrentCallsEachWriteTheirOwnFile) {
  constexpr int kThreads = 8;
  constexpr int kFilesPerThread = 5;
  // Sized before the threads start and never resized, so each thread appends to its own inner
  // vector without a lock. The results are read only after all joins.
  std::vector<std::vector<Result<std::string>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&results, t] {
      for (int i = 0; i < kFilesPerThread; ++i) {
        AudioBuffer audio;
        audio.Append(Chunk(100, t));
        results[t].push_back(saveWav(audio, 24000));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> paths;
  for (int t = 0; t < kThreads; ++t) {
    for (const Result<std::string>& path : results[t]) {
      ASSERT_TRUE(path.ok()) << path.error().text();
      paths.insert(path.value());
      // Each thread's audio has its own seed, so a file holding another thread's bytes would be
      // noticed.
      EXPECT_EQ(ReadWholeFile(path.value()).substr(kWavHeaderSize), Chunk(100, t));
    }
  }
  // The set drops duplicates, so 8 * 5 = 40 entries mean that no two calls returned the same path.
  EXPECT_EQ(paths.size(), static_cast<size_t>(kThreads * kFilesPerThread));
}

}  // namespace
}  // namespace tts
