// minimal_stream_client: the least a program can do to turn a streaming
// synthesis call into a WAV file, as the yardstick client_bench holds
// tts_client against. It uses the generated stub and its blocking reader
// directly, writes each chunk to the file as it arrives and fills in the
// header's sizes at the end, so the file matches tts_client's byte for byte.
//
// Usage: minimal_stream_client <address> <text>
// Writes $TMPDIR/minimal_stream_<pid>.wav (TMPDIR defaults to /tmp), prints
// its path on standard output and exits 0; on failure prints one line on
// standard error, removes the partial file and exits 1.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "experimental/users/wendlemoor/llm/tts_grpc/tts.grpc.pb.h"
#include "llm/base/wav_file.h"

namespace {

namespace proto = ::experimental::users::wendlemoor::llm::tts_grpc;

// Same deadline as tts_client, so both do the same work per call.
constexpr std::chrono::seconds kCallDeadline{60};

// Writes all of `data` at the file's current offset; returns false on failure.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int Fail(const std::string& path, int fd, const std::string& message) {
  std::fprintf(stderr, "minimal_stream_client: %s\n", message.c_str());
  if (fd >= 0) {
    ::close(fd);
    ::unlink(path.c_str());
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: minimal_stream_client <address> <text>\n");
    return 2;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  if (path.back() != '/') path += '/';
  path += "minimal_stream_" + std::to_string(::getpid()) + ".wav";

  auto stub = proto::TTSService::NewStub(grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  proto::GenerateTTSRequest request;
  request.set_input_text(argv[2]);
  std::unique_ptr<grpc::ClientReader<proto::GenerateTTSResponse>> reader = stub->GenerateTTSStream(&context, request);

  int fd = -1;
  int32_t sample_rate = 0;
  uint64_t audio_bytes = 0;
  proto::GenerateTTSResponse response;
  while (reader->Read(&response)) {
    if (fd < 0) {
      sample_rate = response.audio_sample_rate();
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) return Fail(path, fd, "open " + path + ": " + std::strerror(errno));
      // Room for the header, whose sizes are known only at the end.
      const auto placeholder = tts::WavHeader(0, sample_rate);
      if (!WriteAll(fd, {reinterpret_cast<const char*>(placeholder.data()), placeholder.size()})) {
        return Fail(path, fd, std::string("write: ") + std::strerror(errno));
      }
    }
    const std::string& audio = response.audio_content();
    if (!WriteAll(fd, audio)) return Fail(path, fd, std::string("write: ") + std::strerror(errno));
    audio_bytes += audio.size();
  }
  const grpc::Status status = reader->Finish();
  if (!status.ok()) return Fail(path, fd, "stream: " + status.error_message());
  if (fd < 0) return Fail(path, fd, "received no data from stream");

  const auto header = tts::WavHeader(audio_bytes, sample_rate);
  if (::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
    return Fail(path, fd, std::string("write header: ") + std::strerror(errno));
  }
  if (::close(fd) != 0) {
    fd = -1;
    ::unlink(path.c_str());
    return Fail(path, fd, std::string("close: ") + std::strerror(errno));
  }
  std::printf("%s\n", path.c_str());
  return 0;
}
