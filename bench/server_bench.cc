// Measures the reference speech service end to end: a SpeechServer with the
// real engines on loopback, called through the client stub with
// GenerateTTSStream for English texts of 100, 1,000 and 10,000 characters
// (voice bm_george). Per length: time to the first chunk, total time, seconds
// of audio and the real-time factor (audio seconds per second of the call),
// as medians over a few calls.
//
// Usage: server_bench [repetitions]   (default: 5, and 3 for 10,000 characters)
// Targets: first chunk under 100 ms at any length; at least 20x real time.

#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/base/logger.h"
#include "llm/tts_grpc/tts_client_stub.h"
#include "llm/base/wav_file.h"
#include "llm/tts_server/speech_server.h"
#include "llm/tts_server/synthesizer.h"
#include "bench/bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::Median;
using bench::Text;

struct Measure {
  double first_chunk_ms = 0;
  double total_ms = 0;
  double audio_s = 0;
  std::string error;  // empty when the call succeeded
};

Measure StreamOnce(tts_grpc::TTSServiceClient& stub, const std::string& text) {
  Measure m;
  tts_grpc::GenerateTTSRequest request;
  request.set_input_text(text);
  request.set_voice_model("bm_george");
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
  const Clock::time_point start = Clock::now();
  auto stream = stub.GenerateTTSStream(ctx, request);
  if (!stream.ok()) {
    m.error = stream.error().text();
    return m;
  }
  uint64_t bytes = 0;
  int sample_rate = 0;
  bool first = true;
  for (;;) {
    auto message = (*stream)->Recv();
    if (!message.ok()) {
      if (!message.error().Is(tts::EndOfStream())) m.error = message.error().text();
      break;
    }
    if (first) {
      m.first_chunk_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      first = false;
    }
    bytes += (*message)->audio_content().size();
    sample_rate = (*message)->audio_sample_rate();
  }
  m.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  m.audio_s = sample_rate > 0 ? static_cast<double>(bytes / sizeof(float)) / sample_rate : 0;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 0;
  // Keeps the RPC library up until exit instead of shutting it down when the
  // last channel goes, which can wait for the server's idle threads.
  grpc_init();

  std::unique_ptr<tts_server::Synthesizer> synthesizer = tts_server::Synthesizer::WithSystemEngines();
  tts::Logger quiet([](std::string_view) {}, [] { return std::tm{}; }, [](int status) { std::_Exit(status); });
  tts_server::ServiceConfig config;
  config.output_dir = tts::TempDirectory();
  auto server = tts_server::SpeechServer::Start("127.0.0.1:0", config, *synthesizer, quiet);
  if (!server.ok()) {
    std::fprintf(stderr, "server_bench: %s\n", server.error().text().c_str());
    return 1;
  }
  auto stub = tts_grpc::NewTTSServiceClient(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string((*server)->port()), grpc::InsecureChannelCredentials()));

  // The first call pays for the connection and the engine's start; show it
  // once, then measure warm.
  const Measure cold = StreamOnce(*stub, Text(100));
  if (!cold.error.empty()) {
    std::fprintf(stderr, "server_bench: %s\n", cold.error.c_str());
    return 1;
  }
  std::printf("first call (connects, initialises flite): first chunk %.1f ms\n\n", cold.first_chunk_ms);

  std::printf("%7s %5s %9s %14s %10s %8s\n", "chars", "calls", "audio s", "first chunk ms", "total ms",
              "x real");
  bool first_chunk_ok = true, real_time_ok = true;
  for (size_t length : {100, 1000, 10000}) {
    const std::string text = Text(length);
    const int calls = repetitions > 0 ? repetitions : length >= 10000 ? 3 : 5;
    std::vector<double> first, total, factor;
    double audio = 0;
    for (int i = 0; i < calls; ++i) {
      const Measure m = StreamOnce(*stub, text);
      if (!m.error.empty()) {
        std::fprintf(stderr, "server_bench: %zu characters: %s\n", text.size(), m.error.c_str());
        return 1;
      }
      first.push_back(m.first_chunk_ms);
      total.push_back(m.total_ms);
      factor.push_back(m.audio_s / (m.total_ms / 1000.0));
      audio = m.audio_s;
    }
    const double first_ms = Median(first), x_real = Median(factor);
    first_chunk_ok = first_chunk_ok && first_ms < 100;
    real_time_ok = real_time_ok && x_real >= 20;
    std::printf("%7zu %5d %9.1f %14.1f %10.1f %8.1f\n", text.size(), calls, audio, first_ms,
                Median(total), x_real);
  }
  std::printf("\nfirst chunk under 100 ms: %s; at least 20x real time: %s\n", first_chunk_ok ? "yes" : "NO",
              real_time_ok ? "yes" : "NO");
  (*server)->Shutdown(std::chrono::seconds(1));
  return 0;
}
