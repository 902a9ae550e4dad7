#include "llm/tts_client/stream_collector.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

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
  Error error;
};

Step Chunk(std::optional<int32_t> rate, std::optional<size_t> size) { return {rate, size, Error()}; }
Step Fail(Error error) { return {std::nullopt, std::nullopt, std::move(error)}; }

class ScriptedStream final : public tts_grpc::TTSService_GenerateTTSStreamClient {
 public:
  ScriptedStream(std::deque<Step> steps, grpc::ClientContext& context)
      : steps_(std::move(steps)), context_(context) {}

  Result<std::unique_ptr<GenerateTTSResponse>> Recv() override {
    if (steps_.empty()) return EndOfStream();
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (step.error) return step.error;
    auto message = std::make_unique<GenerateTTSResponse>();
    if (step.rate) message->set_audio_sample_rate(*step.rate);
    if (step.size) message->set_audio_content(std::string(*step.size, static_cast<char>('a' + counter_++)));
    return message;
  }
  grpc::ClientContext& Context() override { return context_; }

 private:
  std::deque<Step> steps_;
  grpc::ClientContext& context_;
  int counter_ = 0;
};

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
    last_request = request;
    if (start_error) return start_error;
    return std::unique_ptr<tts_grpc::TTSService_GenerateTTSStreamClient>(
        std::make_unique<ScriptedStream>(steps, context));
  }
};

class HandleStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/stream_collector_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* old = getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    for (const std::string& f : Files()) unlink((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
    if (old_tmpdir_) setenv("TMPDIR", old_tmpdir_->c_str(), 1); else unsetenv("TMPDIR");
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    return names;
  }

  Result<std::string> Run(ScriptedClient& client, const ClientOptions& options = {}) {
    grpc::ClientContext context;
    return handleStream(context, client, options, log_);
  }

  std::vector<std::string> lines_;
  Logger log_{[this](std::string_view line) { lines_.emplace_back(line.substr(20)); },
              [] { return std::tm{}; }, [](int) {}};
  std::string dir_;
  std::optional<std::string> old_tmpdir_;
};

uint32_t U32At(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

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
  EXPECT_TRUE(client.last_request.has_voice_model());
  EXPECT_EQ(client.last_request.speaking_rate(), 0.1f);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "Received chunk: size=4800\n", "Received chunk: size=4800\n",
                        "Received chunk: size=2400\n",
                        "Stream finished. Total size: 12000 bytes, Sample rate: 24000\n"}));
  const std::string wav = ReadFile(*path);
  ASSERT_EQ(wav.size(), 12044u);
  EXPECT_EQ(U32At(wav, 4), 12036u);
  EXPECT_EQ(U32At(wav, 24), 24000u);
  EXPECT_EQ(U32At(wav, 28), 96000u);
  EXPECT_EQ(U32At(wav, 40), 12000u);
  EXPECT_EQ(wav.substr(44), std::string(4800, 'a') + std::string(4800, 'b') + std::string(2400, 'c'));
}

TEST_F(HandleStreamTest, SampleRateIsFixedByTheFirstChunk) {
  struct Case {
    std::string name;
    std::deque<Step> steps;
    std::vector<std::string> warnings;
    uint32_t header_rate;
  };
  const Case cases[] = {
      {"change and back", {Chunk(24000, 4), Chunk(22050, 4), Chunk(24000, 4)},
       {"Warning: Sample rate changed mid-stream from 24000 to 22050\n"}, 24000},
      {"absent first rate counts as 0", {Chunk(std::nullopt, 4), Chunk(16000, 4), Chunk(0, 4)},
       {"Warning: Sample rate changed mid-stream from 0 to 16000\n"}, 0},
      {"absent later rate counts as 0", {Chunk(16000, 4), Chunk(std::nullopt, 4)},
       {"Warning: Sample rate changed mid-stream from 16000 to 0\n"}, 16000},
      // Found by fuzzing: -1 once marked "no chunk yet", so it was overwritten
      // by the next chunk's rate, and a stream of -1 chunks read as empty.
      {"negative first rate", {Chunk(-1, 4), Chunk(std::nullopt, 4)},
       {"Warning: Sample rate changed mid-stream from -1 to 0\n"}, 0xffffffffu},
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
      if (l.rfind("Warning", 0) == 0) warnings.push_back(l);
    }
    EXPECT_EQ(warnings, c.warnings) << c.name;
    EXPECT_EQ(U32At(ReadFile(*path), 24), c.header_rate) << c.name;
  }
}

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
      {"error after chunks", Error(), {Chunk(24000, 8), Chunk(24000, 8), Fail(status)},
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

TEST_F(HandleStreamTest, EndOfStreamIsRecognisedByIdentityNotText) {
  ScriptedClient client;
  client.steps = {Chunk(8000, 4), Fail(Error::New(EndOfStream().text()))};
  Result<std::string> path = Run(client);
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().text(), "receiving stream: " + EndOfStream().text());
}

TEST_F(HandleStreamTest, SaveFailureIsReturnedUnchanged) {
  setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  ScriptedClient client;
  client.steps = {Chunk(8000, 4)};
  Result<std::string> path = Run(client);
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().text().rfind("creating temp file: open " + dir_ + "/missing/tts_output_", 0), 0u)
      << path.error().text();
}

}  // namespace
}  // namespace tts
