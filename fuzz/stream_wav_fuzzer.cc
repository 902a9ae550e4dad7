// Fuzzes the path from received replies to the WAV file. The input is a
// control byte, then replies framed as on the wire: a compression flag byte,
// a 4-byte big-endian length and that many bytes of a GenerateTTSResponse.
// Control bit 0 ends the stream with an error status after the replies.
// Each frame is decoded by the RPC library's deserializer and handed, through
// a fake client, to handleStream, which saves the WAV file in a private
// TMPDIR. Checks: a failed or empty stream leaves no file; otherwise the
// file is the 44-byte header (sizes, first chunk's rate) followed by every
// chunk's audio in order; one "Received chunk" line per decoded reply.

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>

#include "llm/base/error.h"
#include "llm/base/logger.h"
#include "llm/tts_client/options.h"
#include "llm/tts_client/stream_collector.h"
#include "llm/tts_grpc/tts_client_stub.h"

namespace {

using tts_grpc::GenerateTTSResponse;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// One receive of the fake stream: a decoded reply, or the error that ends it.
struct Step {
  std::unique_ptr<GenerateTTSResponse> reply;
  tts::Error error;
};

class FakeStream final : public tts_grpc::TTSService_GenerateTTSStreamClient {
 public:
  FakeStream(std::deque<Step> steps, grpc::ClientContext& context) : steps_(std::move(steps)), context_(context) {}
  tts::Result<std::unique_ptr<GenerateTTSResponse>> Recv() override {
    if (steps_.empty()) return tts::EndOfStream();
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (step.error) return step.error;
    return std::move(step.reply);
  }
  grpc::ClientContext& Context() override { return context_; }

 private:
  std::deque<Step> steps_;
  grpc::ClientContext& context_;
};

class FakeClient final : public tts_grpc::TTSServiceClient {
 public:
  explicit FakeClient(std::deque<Step> steps) : steps_(std::move(steps)) {}
  tts::Result<tts_grpc::GenerateTTSLocalFileResponse> GenerateTTSLocalFile(
      grpc::ClientContext&, const tts_grpc::GenerateTTSLocalFileRequest&) override {
    return tts::Error::New("not used");
  }
  tts::Result<GenerateTTSResponse> GenerateTTS(grpc::ClientContext&, const tts_grpc::GenerateTTSRequest&) override {
    return tts::Error::New("not used");
  }
  tts::Result<std::unique_ptr<tts_grpc::TTSService_GenerateTTSStreamClient>> GenerateTTSStream(
      grpc::ClientContext& context, const tts_grpc::GenerateTTSRequest&) override {
    return std::unique_ptr<tts_grpc::TTSService_GenerateTTSStreamClient>(
        std::make_unique<FakeStream>(std::move(steps_), context));
  }

 private:
  std::deque<Step> steps_;
};

std::string* temp_dir = nullptr;

std::vector<std::string> FilesInTempDir() {
  std::vector<std::string> names;
  if (DIR* d = opendir(temp_dir->c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

uint32_t U32At(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

void RemoveTempDir() {
  for (const std::string& name : FilesInTempDir()) unlink((*temp_dir + "/" + name).c_str());
  rmdir(temp_dir->c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = "/tmp/stream_wav_fuzzer.XXXXXX";
  Check(mkdtemp(pattern.data()) != nullptr, "cannot make a temporary directory");
  temp_dir = new std::string(pattern);
  setenv("TMPDIR", temp_dir->c_str(), 1);
  std::atexit(RemoveTempDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool end_with_error = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  // What handleStream must make of the replies, worked out here.
  std::deque<Step> steps;
  size_t decoded = 0;
  bool failed = false;
  int32_t first_rate = 0;
  std::string audio;
  while (!rest.empty() && !failed) {
    Step step;
    if (rest.size() < 5) {
      step.error = tts::Error::Status(tts::StatusCode::kInternal, "truncated frame header");
    } else {
      const bool compressed = rest[0] != 0;
      const uint32_t length = (uint32_t{static_cast<uint8_t>(rest[1])} << 24) |
                              (uint32_t{static_cast<uint8_t>(rest[2])} << 16) |
                              (uint32_t{static_cast<uint8_t>(rest[3])} << 8) | uint32_t{static_cast<uint8_t>(rest[4])};
      rest.remove_prefix(5);
      if (compressed) {
        step.error = tts::Error::Status(tts::StatusCode::kInternal, "compressed without an encoding");
      } else if (length > rest.size()) {
        step.error = tts::Error::Status(tts::StatusCode::kInternal, "truncated frame");
      } else {
        grpc::Slice slice(rest.data(), length);
        rest.remove_prefix(length);
        grpc::ByteBuffer payload(&slice, 1);
        auto reply = std::make_unique<GenerateTTSResponse>();
        const grpc::Status status = grpc::SerializationTraits<GenerateTTSResponse>::Deserialize(&payload, reply.get());
        if (status.ok()) {
          if (decoded == 0) first_rate = reply->audio_sample_rate();
          audio += reply->audio_content();
          ++decoded;
          step.reply = std::move(reply);
        } else {
          step.error = tts::Error::Status(tts::StatusCode::kInternal, "undecodable reply");
        }
      }
    }
    failed = static_cast<bool>(step.error);
    steps.push_back(std::move(step));
  }
  if (end_with_error && !failed) {
    steps.push_back({nullptr, tts::Error::Status(tts::StatusCode::kUnavailable, "cut")});
    failed = true;
  }

  size_t chunk_lines = 0;
  tts::Logger log(
      [&chunk_lines](std::string_view line) {
        if (line.find("Received chunk: size=") != std::string_view::npos) ++chunk_lines;
      },
      [] { return std::tm{}; }, [](int) { std::abort(); });
  FakeClient client(std::move(steps));
  grpc::ClientContext context;
  const tts::Result<std::string> path = tts::handleStream(context, client, tts::ClientOptions(), log);

  Check(chunk_lines == decoded, "one chunk line per decoded reply");
  if (failed || decoded == 0) {
    Check(!path.ok(), "a failed or empty stream gave a file");
    const std::string want_prefix = failed ? "receiving stream: " : "received no data from stream";
    Check(path.error().text().rfind(want_prefix, 0) == 0, "an unexpected error text");
    Check(FilesInTempDir().empty(), "a failed stream left a file");
    return 0;
  }
  Check(path.ok(), "a good stream gave no file");
  std::ifstream in(*path, std::ios::binary);
  const std::string wav(std::istreambuf_iterator<char>(in), {});
  unlink(path->c_str());
  Check(wav.size() == 44 + audio.size(), "file size is not 44 + the audio's");
  Check(wav.compare(0, 4, "RIFF") == 0 && wav.compare(8, 4, "WAVE") == 0, "no RIFF/WAVE tags");
  Check(U32At(wav, 4) == 36 + audio.size(), "RIFF size");
  Check(U32At(wav, 24) == static_cast<uint32_t>(first_rate), "sample rate is not the first chunk's");
  Check(U32At(wav, 40) == audio.size(), "data size");
  Check(wav.compare(44, std::string::npos, audio) == 0, "audio is not the chunks in order");
  Check(FilesInTempDir().empty(), "more than one file");
  return 0;
}
