/*
 * Tests handleStream against a scripted service, with real files in a temporary directory made for
 * each test. A test lists receives as Steps; ScriptedClient hands a copy to a ScriptedStream,
 * which replays them while handleStream logs and writes. The test then compares the returned path
 * or error, the captured log lines and the bytes on disk. Write faults come from a PosixFileSystem
 * whose writev function is replaced. The fixture points TMPDIR, which is process-wide, at its
 * directory, so these tests must not run in parallel threads of one process.
 */
#include "llm/tts_client/stream_collector.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tts {
namespace {

using tts_grpc::GenerateTTSResponse;

// One scripted receive: a chunk (rate and size; nullopt fields are absent)
// or an error.
struct Step {
  std::optional<int32_t> rate;
  std::optional<size_t> size;
  // Takes precedence: when set, Recv returns it and ignores rate and size.
  Error error;
};

Step Chunk(std::optional<int32_t> rate, std::optional<size_t> size) { return {rate, size, Error()}; }
Step Fail(Error error) { return {std::nullopt, std::nullopt, std::move(error)}; }

// Replays its steps one per Recv, then reports the end of the stream on every further call. It
// keeps a reference to the context, which must outlive it.
class ScriptedStream final : public tts_grpc::TTSService_GenerateTTSStreamClient {
 public:
  ScriptedStream(std::deque<Step> steps, grpc::ClientContext& context) : steps_(std::move(steps)), context_(context) {}

  Result<std::unique_ptr<GenerateTTSResponse>> Recv() override {
    if (steps_.empty()) return EndOfStream();
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (step.error) return step.error;
    auto message = std::make_unique<GenerateTTSResponse>();
    // An absent rate leaves the field unset instead of writing 0, so that the reading side's
    // handling of a missing field is tested too.
    if (step.rate) message->set_audio_sample_rate(*step.rate);
    // Each chunk with audio gets the next letter, so swapped, lost or repeated chunks show up in
    // the file's bytes. A step without a size does not use up a letter.
    if (step.size) message->set_audio_content(std::string(*step.size, static_cast<char>('a' + counter_++)));
    return message;
  }
  grpc::ClientContext& Context() override { return context_; }

 private:
  std::deque<Step> steps_;
  grpc::ClientContext& context_;
  int counter_ = 0;
};

// Only the streaming call is scripted. The two other calls return an error, so a handleStream that
// used them would fail its test.
class ScriptedClient final : public tts_grpc::TTSServiceClient {
 public:
  Error start_error;
  std::deque<Step> steps;
  tts_grpc::GenerateTTSRequest last_request;

  Result<tts_grpc::GenerateTTSLocalFileResponse> GenerateTTSLocalFile(
      grpc::ClientContext&, const tts_grpc::GenerateTTSLocalFileRequest&) override {
    return Error::New("unused");
  }
  Result<tts_grpc::GenerateTTSResponse> GenerateTTS(grpc::ClientContext&,
                                                    const tts_grpc::GenerateTTSRequest&) override {
    return Error::New("unused");
  }
  Result<std::unique_ptr<tts_grpc::TTSService_GenerateTTSStreamClient>> GenerateTTSStream(
      grpc::ClientContext& context, const tts_grpc::GenerateTTSRequest& request) override {
    // Recorded before the start error is looked at, so the request can be checked for a failed
    // call as well.
    last_request = request;
    if (start_error) return start_error;
    // The stream gets a copy of the steps, so a second call would replay the same script from its
    // beginning.
    return std::unique_ptr<tts_grpc::TTSService_GenerateTTSStreamClient>(
        std::make_unique<ScriptedStream>(steps, context));
  }
};

class HandleStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, which is why this is a writable array and not a pointer
    // to a literal.
    char pattern[] = "/tmp/stream_collector_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* old = getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer getenv returned. An unset variable
    // stays nullopt, so TearDown can tell it from an empty one.
    if (old) old_tmpdir_ = old;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files go first.
    for (const std::string& f : Files()) unlink((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
    if (old_tmpdir_)
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  // Names come in directory order, which is unspecified, so tests should rely only on their number
  // or on there being none. Skipping names with a leading dot drops the entries "." and "..".
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    return names;
  }

  // Uses the default WavOutput, so the file lands in the directory TMPDIR names.
  Result<std::string> Run(ScriptedClient& client, const ClientOptions& options = {}) {
    grpc::ClientContext context;
    return handleStream(context, client, options, log_);
  }

  Result<std::string> Run(ScriptedClient& client, const WavOutput& output) {
    grpc::ClientContext context;
    return handleStream(context, client, ClientOptions(), log_, output);
  }

  // Declared before log_, whose sink appends to it.
  std::vector<std::string> lines_;
  // The sink drops the 20 characters ahead of each message, so tests compare the message and its
  // newline only. The time is a fixed, zeroed tm.
  Logger log_{[this](std::string_view line) { lines_.emplace_back(line.substr(20)); }, [] { return std::tm{}; },
              [](int) {}};
  std::string dir_;
  std::optional<std::string> old_tmpdir_;
};

// Reads a little-endian number, as WAV headers store them, starting from the highest byte: c0 5d
// 00 00 gives 0x5dc0, or 24000. Without the cast to unsigned char, a byte such as c0 could be
// sign-extended and spoil the upper bits.
uint32_t U32At(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

// A file that cannot be opened reads as an empty string, so a test that cares must check the size
// or the content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(HandleStreamTest, GathersChunksInOrderIntoOneWavFile) {
  ScriptedClient client;
  client.steps = {Chunk(24000, 4800), Chunk(24000, 4800), Chunk(24000, 2400)};
  ClientOptions options;
  options.text = "abc";
  options.voice = "";
  options.rate = 0.1;
  Result<std::string> path = Run(client, options);
  ASSERT_TRUE(path.ok()) << path.error().text();

  EXPECT_EQ(client.last_request.input_text(), "abc");
  // An empty voice must still be sent as a present field.
  EXPECT_TRUE(client.last_request.has_voice_model());
  EXPECT_EQ(client.last_request.speaking_rate(), 0.1f);
  EXPECT_EQ(lines_, (std::vector<std::string>{"Received chunk: size=4800\n", "Received chunk: size=4800\n",
                                              "Received chunk: size=2400\n",
                                              "Stream finished. Total size: 12000 bytes, Sample rate: 24000\n"}));
  const std::string wav = ReadFile(*path);
  // 44 header bytes plus 4800 + 4800 + 2400 bytes of audio. The size at offset 4 leaves out the
  // first 8 bytes of the file, hence 12036; the one at offset 40 counts the audio alone.
  ASSERT_EQ(wav.size(), 12044u);
  EXPECT_EQ(U32At(wav, 4), 12036u);
  EXPECT_EQ(U32At(wav, 24), 24000u);
  // Bytes per second: 24000 frames of 4 bytes each.
  EXPECT_EQ(U32At(wav, 28), 96000u);
  EXPECT_EQ(U32At(wav, 40), 12000u);
  EXPECT_EQ(wav.substr(44), std::string(4800, 'a') + std::string(4800, 'b') + std::string(2400, 'c'));
}

// Later rates are compared with the first one, not with the one before. In "change and back" the
// third chunk matches the first again, so only the second causes a warning.
TEST_F(HandleStreamTest, SampleRateIsFixedByTheFirstChunk) {
  struct Case {
    std::string name;
    std::deque<Step> steps;
    std::vector<std::string> warnings;
    // Unsigned, as U32At reads it: a rate of -1 appears in the header as 0xffffffff.
    uint32_t header_rate;
  };
  const Case cases[] = {
      {"change and back",
       {Chunk(24000, 4), Chunk(22050, 4), Chunk(24000, 4)},
       {"Warning: Sample rate changed mid-stream from 24000 to 22050\n"},
       24000},
      {"absent first rate counts as 0",
       {Chunk(std::nullopt, 4), Chunk(16000, 4), Chunk(0, 4)},
       {"Warning: Sample rate changed mid-stream from 0 to 16000\n"},
       0},
      {"absent later rate counts as 0",
       {Chunk(16000, 4), Chunk(std::nullopt, 4)},
       {"Warning: Sample rate changed mid-stream from 16000 to 0\n"},
       16000},
      // Found by fuzzing: -1 once marked "no chunk yet", so it was overwritten
      // by the next chunk's rate, and a stream of -1 chunks read as empty.
      {"negative first rate",
       {Chunk(-1, 4), Chunk(std::nullopt, 4)},
       {"Warning: Sample rate changed mid-stream from -1 to 0\n"},
       0xffffffffu},
      {"only negative rates", {Chunk(-1, 4)}, {}, 0xffffffffu},
  };
  for (const Case& c : cases) {
    lines_.clear();
    ScriptedClient client;
    client.steps = c.steps;
    Result<std::string> path = Run(client);
    ASSERT_TRUE(path.ok()) << c.name;
    std::vector<std::string> warnings;
    for (const std::string& l : lines_) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      if (l.rfind("Warning", 0) == 0) warnings.push_back(l);
    }
    EXPECT_EQ(warnings, c.warnings) << c.name;
    EXPECT_EQ(U32At(ReadFile(*path), 24), c.header_rate) << c.name;
  }
}

// An empty chunk still fixes the rate and begins the writer, but Append queues nothing. The file
// is therefore created by Finish, with a header and no audio: the size at offset 4 is 44 - 8 = 36.
TEST_F(HandleStreamTest, EmptyChunkAndAbsentAudioGiveHeaderOnlyFile) {
  ScriptedClient client;
  client.steps = {Chunk(24000, std::nullopt)};
  Result<std::string> path = Run(client);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(lines_.front(), "Received chunk: size=0\n");
  const std::string wav = ReadFile(*path);
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(U32At(wav, 4), 36u);
  EXPECT_EQ(U32At(wav, 40), 0u);
}

TEST_F(HandleStreamTest, FailuresLeaveNoFile) {
  const Error status = Error::Status(StatusCode::kInternal, "boom");
  struct Case {
    std::string name;
    Error start_error;
    std::deque<Step> steps;
    std::string error;
  };
  const Case cases[] = {
      {"no chunk", Error(), {}, "received no data from stream"},
      {"cannot start", status, {}, "calling GenerateTTSStream: rpc error: code = Internal desc = boom"},
      {"error after chunks",
       Error(),
       {Chunk(24000, 8), Chunk(24000, 8), Fail(status)},
       "receiving stream: rpc error: code = Internal desc = boom"},
  };
  for (const Case& c : cases) {
    ScriptedClient client;
    client.start_error = c.start_error;
    client.steps = c.steps;
    Result<std::string> path = Run(client);
    ASSERT_FALSE(path.ok()) << c.name;
    EXPECT_EQ(path.error().text(), c.error) << c.name;
    EXPECT_TRUE(Files().empty()) << c.name;
  }
}

// An ordinary error that merely carries the end-of-stream text must count as a failure; taking it
// for the end would pass off a truncated file as complete.
TEST_F(HandleStreamTest, EndOfStreamIsRecognisedByIdentityNotText) {
  ScriptedClient client;
  client.steps = {Chunk(8000, 4), Fail(Error::New(EndOfStream().text()))};
  Result<std::string> path = Run(client);
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().text(), "receiving stream: " + EndOfStream().text());
}

TEST_F(HandleStreamTest, SaveFailureIsReturnedUnchanged) {
  // Changed after SetUp, so dir_ still names the real directory and TearDown restores the original
  // value. Only the start of the error is compared, since the rest of the file name is random.
  setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  ScriptedClient client;
  client.steps = {Chunk(8000, 4)};
  Result<std::string> path = Run(client);
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().text().rfind("creating temp file: open " + dir_ + "/missing/tts_output_", 0), 0u)
      << path.error().text();
}

// `count` chunks of `size` bytes at 24000 Hz, as ScriptedStream fills them.
std::deque<Step> Chunks(int count, size_t size) { return std::deque<Step>(count, Chunk(24000, size)); }

// Must mirror the fill in ScriptedStream, cast included: with 60 chunks the last value is 97 + 59
// = 156, which does not fit a signed char, and both sides have to convert it alike.
std::string ExpectedAudio(int count, size_t size) {
  std::string audio;
  for (int i = 0; i < count; ++i) audio += std::string(size, static_cast<char>('a' + i));
  return audio;
}

// Writer settings that make the writing thread take part: every batch is
// small, and the queue fills up so that the receiving side has to wait.
WavOutput ThreadedOutput(const std::string& temp_dir) {
  WavOutput output;
  output.temp_dir = temp_dir;
  // With chunks of 1000 bytes, the second one completes a batch and starts the writing thread.
  // From then on Append waits while 3000 bytes or more are queued, so at most three chunks are
  // pending.
  output.batch_bytes = 2000;
  output.max_queued_bytes = 3000;
  return output;
}

// A file system on which no file grows beyond `limit` bytes, as under
// RLIMIT_FSIZE: a write stores what fits, the next one fails with EFBIG.
class SizeLimitedFileSystem {
 public:
  explicit SizeLimitedFileSystem(off_t limit)
      : file_system_([limit](int fd, const struct iovec* iov, int iovcnt) -> ssize_t {
          // The limit applies to the file position, not the file size, so rewriting the header at
          // offset 0 still succeeds in a file that is full.
          const off_t at = lseek(fd, 0, SEEK_CUR);
          if (at < 0) return -1;
          // Compared first because the difference would be negative past the limit and turn into a
          // huge size_t.
          size_t room = at >= limit ? 0 : static_cast<size_t>(limit - at);
          if (room == 0) {
            errno = EFBIG;
            return -1;
          }
          std::vector<struct iovec> fitting;
          for (int i = 0; i < iovcnt && room > 0; ++i) {
            // The piece that crosses the limit is cut, and later ones are left out. The short
            // count makes the caller write the rest, and that write gets EFBIG.
            fitting.push_back({iov[i].iov_base, std::min(iov[i].iov_len, room)});
            room -= fitting.back().iov_len;
          }
          return ::writev(fd, fitting.data(), static_cast<int>(fitting.size()));
        }) {}
  // The pointer stays owned by this object, which must outlive every WavOutput that uses it.
  FileSystem* get() { return &file_system_; }

 private:
  PosixFileSystem file_system_;
};

TEST_F(HandleStreamTest, LongStreamGivesTheSameFileHoweverItsWritingIsSpread) {
  struct Case {
    std::string name;
    size_t batch_bytes;
    size_t max_queued_bytes;
  };
  // The first case never fills a batch, so no thread starts and Finish writes everything. In the
  // last, the first chunk already starts the thread, and a queue holding anything makes the next
  // Append wait.
  const Case cases[] = {
      {"written whole at the end", size_t{1} << 30, size_t{1} << 30},
      {"batches of two chunks, the receiver waiting", 2000, 3000},
      {"every chunk a batch, a queue of one", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    ScriptedClient client;
    client.steps = Chunks(60, 1000);
    WavOutput output;
    output.batch_bytes = c.batch_bytes;
    output.max_queued_bytes = c.max_queued_bytes;
    Result<std::string> path = Run(client, output);
    ASSERT_TRUE(path.ok()) << path.error().text();
    // One line for each of the 60 chunks and one for the end.
    ASSERT_EQ(lines_.size(), 61u);
    EXPECT_EQ(lines_.back(), "Stream finished. Total size: 60000 bytes, Sample rate: 24000\n");
    const auto header = WavHeader(60000, 24000);
    EXPECT_EQ(ReadFile(*path), std::string(header.begin(), header.end()) + ExpectedAudio(60, 1000));
    EXPECT_EQ(Files().size(), 1u);
    // Removed so that the next case again finds exactly one file.
    unlink(path->c_str());
  }
}

// A write that fails while the stream still arrives is reported once the
// whole stream was received and logged, in the words saveWav uses, and the
// file stays as saveWav would leave it: compared byte for byte with saveWav
// on the same audio, file system, name and fault.
TEST_F(HandleStreamTest, WriteFailureMidStreamIsReportedAsSaveWavReportsIt) {
  constexpr int kChunks = 20;
  constexpr size_t kChunkBytes = 1000;
  struct Case {
    std::string name;
    off_t limit;
    std::string dir;  // below the test's directory
    std::string error_start;
  };
  // The limits count from the start of the file, header included: 44 + 4500 falls inside the
  // audio, and the last limit is 20043 for a file of 20044 bytes.
  const Case cases[] = {
      {"no room for the header", 0, "", "writing header: write "},
      {"room for part of the header", 20, "", "writing header: write "},
      {"full after the second batch", 44 + 4500, "", "writing data: write "},
      {"one byte short", 44 + kChunks * kChunkBytes - 1, "", "writing data: write "},
      {"no directory", 0, "/missing", "creating temp file: open "},
  };
  // A fixed number gives both runs the name tts_output_7.wav, so their error texts, which contain
  // the path, can be compared whole.
  const RandomSource fixed = [] { return 7u; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SizeLimitedFileSystem file_system(c.limit);
    WavOutput output = ThreadedOutput(dir_ + c.dir);
    output.file_system = file_system.get();
    output.random = fixed;

    AudioBuffer audio;
    audio.Append(ExpectedAudio(kChunks, kChunkBytes));
    Result<std::string> saved = saveWav(audio, 24000, *file_system.get(), fixed, output.temp_dir);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text().rfind(c.error_start, 0), 0u) << saved.error().text();
    const std::string path = dir_ + "/tts_output_7.wav";
    // Stays empty when saveWav left no file, as with the missing directory.
    std::optional<std::string> saved_file;
    if (access(path.c_str(), F_OK) == 0) {
      saved_file = ReadFile(path);
      // The streamed run needs the same name, so the first file must be gone before it starts.
      unlink(path.c_str());
    }

    lines_.clear();
    ScriptedClient client;
    client.steps = Chunks(kChunks, kChunkBytes);
    Result<std::string> streamed = Run(client, output);
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error().text(), saved.error().text());
    // All 20 chunks are logged although writing failed early: after an error the writer discards
    // batches, and the error surfaces only in Finish.
    ASSERT_EQ(lines_.size(), kChunks + 1u);
    EXPECT_EQ(lines_.back(), "Stream finished. Total size: 20000 bytes, Sample rate: 24000\n");
    if (saved_file) {
      // Holds only because Finish rewrites the header even after a failure. With a limit of 20,
      // the partial header first says 36 at offset 4, and the rewrite turns that into 20036, as
      // saveWav has it.
      EXPECT_EQ(ReadFile(path), *saved_file);
      unlink(path.c_str());
    }
    // Also catches a file that only the streamed run left behind.
    EXPECT_TRUE(Files().empty());
  }
}

TEST_F(HandleStreamTest, FailureToPutTheFinalSizesIntoTheHeaderIsReported) {
  // Fails only a write at the start of a file that already holds data: the
  // final header going over the provisional one.
  PosixFileSystem file_system([](int fd, const struct iovec* iov, int iovcnt) -> ssize_t {
    struct stat st {};
    // The first header goes to an empty file and passes; data is written at a later position and
    // passes too.
    if (lseek(fd, 0, SEEK_CUR) == 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
      errno = EIO;
      return -1;
    }
    return ::writev(fd, iov, iovcnt);
  });
  ScriptedClient client;
  // 10000 bytes exceed the batch size, so the file is begun with a provisional header. A stream
  // below one batch would get its final header at once, and the fault would never occur.
  client.steps = Chunks(10, 1000);
  WavOutput output = ThreadedOutput(dir_);
  output.file_system = &file_system;
  output.random = [] { return 9u; };
  Result<std::string> path = Run(client, output);
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().text(), "writing header: write " + dir_ + "/tts_output_9.wav: input/output error");
}

TEST_F(HandleStreamTest, StreamFailingAfterWritingBeganLeavesNoFile) {
  const Error status = Error::Status(StatusCode::kUnavailable, "gone");
  // Room for the header and 1000 bytes, less than the smallest batch of 2000, so the first write
  // of audio fails.
  SizeLimitedFileSystem full_early(44 + 1000);
  struct Case {
    std::string name;
    FileSystem* file_system;
  };
  const Case cases[] = {
      {"batches already written", &RealFileSystem()},
      {"a write already failed", full_early.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClient client;
    // At most 3000 of the 30000 bytes can be queued, so the thread has certainly written, or tried
    // to, before the failing receive is reached.
    client.steps = Chunks(30, 1000);
    client.steps.push_back(Fail(status));
    WavOutput output = ThreadedOutput(dir_);
    output.file_system = c.file_system;
    Result<std::string> path = Run(client, output);
    ASSERT_FALSE(path.ok());
    // The stream's error is returned even where a write failed earlier: Abandon removes the file
    // and reports nothing of its own.
    EXPECT_EQ(path.error().text(), "receiving stream: rpc error: code = Unavailable desc = gone");
    EXPECT_TRUE(Files().empty());
  }
}

}  // namespace
}  // namespace tts
