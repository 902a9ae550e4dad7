// Measures the service's HTTP door against its gRPC door, in process, with
// the real engines, wired as tts_server wires them:
//  1. time to first byte of audio over HTTP (pcm and mp3, chunked) against
//     the first chunk of GenerateTTSStream, for the same English texts of
//     100 and 1,000 characters (voice bm_george), medians over a few calls;
//  2. each encoder's cost on real speech: encoding time over audio time
//     (the real-time factor; lower is cheaper), including the resampling;
//  3. a short speech call (pcm) with 0, 100 and 1,000 idle connections open
//     (from 20 loopback addresses): calls per second from two clients and
//     the first byte's p50 and p99, with the process's RSS and threads (the
//     door and the bench's own clients in one process).
// Prints figures; not a test.
//
// Usage: http_bench [repetitions]   (default 7)

#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "llm/base/logger.h"
#include "llm/base/wav_file.h"
#include "llm/tts_grpc/tts_client_stub.h"
#include "llm/tts_server/audio/audio_encoder.h"
#include "llm/tts_server/http/http_door.h"
#include "llm/tts_server/metrics/service_metrics.h"
#include "llm/tts_server/synthesis/synthesizer.h"
#include "llm/tts_server/testing/process_meters.h"
#include "llm/tts_server/testing/raw_connection.h"
#include "llm/tts_server/testing/service_under_test.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Median;
using bench::Text;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Milliseconds to the first chunk of GenerateTTSStream; negative on failure.
double GrpcFirstChunk(tts_grpc::TTSServiceClient& stub, const std::string& text) {
  tts_grpc::GenerateTTSRequest request;
  request.set_input_text(text);
  request.set_voice_model("bm_george");
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
  const auto start = Clock::now();
  auto stream = stub.GenerateTTSStream(ctx, request);
  if (!stream.ok()) return -1;
  double first = -1;
  for (;;) {
    auto message = (*stream)->Recv();
    if (!message.ok()) return message.error().Is(tts::EndOfStream()) ? first : -1;
    if (first < 0) first = Ms(Clock::now() - start);
  }
}

// Milliseconds to the first byte of the body of POST /v1/audio/speech;
// negative on failure.
double HttpFirstByte(httplib::Client& client, const std::string& text, const char* format) {
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/audio/speech";
  req.body =
      nlohmann::json{{"model", "x"}, {"input", text}, {"voice", "bm_george"}, {"response_format", format}}.dump();
  req.set_header("Content-Type", "application/json");
  const auto start = Clock::now();
  double first = -1;
  req.content_receiver = [&](const char*, size_t, uint64_t, uint64_t) {
    if (first < 0) first = Ms(Clock::now() - start);
    return true;
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  if (!client.send(req, res, error) || res.status != 200) return -1;
  return first;
}

// Section 3: calls per second and first-byte times beside idle connections.
void IdleConnections(int port) {
  std::printf("\na short call (\"Hello there.\", pcm) beside idle connections: 2 clients for 3 s each\n");
  std::printf("%6s %10s %10s %10s %10s %8s\n", "idle", "calls/s", "p50 ms", "p99 ms", "RSS MiB", "threads");
  std::vector<std::unique_ptr<tts_http_test::RawConnection>> idle;
  for (int target : {0, 100, 1000}) {
    while (static_cast<int>(idle.size()) < target) {
      const std::string source = "127.0.1." + std::to_string(2 + idle.size() % 20);
      idle.push_back(std::make_unique<tts_http_test::RawConnection>(port, source.c_str()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> firsts[2];
    int calls[2] = {0, 0};
    const auto until = Clock::now() + std::chrono::seconds(3);
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c) {
      clients.emplace_back([&, c] {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        while (Clock::now() < until) {
          const double first = HttpFirstByte(client, "Hello there.", "pcm");
          if (first < 0) continue;
          firsts[c].push_back(first);
          ++calls[c];
        }
      });
    }
    for (std::thread& t : clients) t.join();
    std::vector<double> all = firsts[0];
    all.insert(all.end(), firsts[1].begin(), firsts[1].end());
    int open = 0;
    for (auto& c : idle) open += c->ClosedWithin(std::chrono::milliseconds(0)) ? 0 : 1;
    std::printf("%6d %10.1f %10.1f %10.1f %10.1f %8ld\n", open, (calls[0] + calls[1]) / 3.0,
                bench::Percentile(all, 0.5), bench::Percentile(all, 0.99),
                tts_server::testing_support::RssKib() / 1024.0, tts_server::testing_support::ThreadCount("self"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  grpc_init();
  std::printf("%s\n\n", tts_server::testing_support::LoadAverage().c_str());

  std::unique_ptr<tts_server::Synthesizer> synthesizer = tts_server::Synthesizer::WithSystemEngines();
  tts::Logger quiet([](std::string_view) {}, [] { return std::tm{}; }, [](int status) { std::_Exit(status); });
  tts_server::testing_support::ServiceConfig config;
  config.output_dir = tts::TempDirectory();
  auto server = tts_server::testing_support::ServiceUnderTest::Start("127.0.0.1:0", config, *synthesizer, quiet);
  if (!server.ok()) {
    std::fprintf(stderr, "http_bench: %s\n", server.error().text().c_str());
    return 1;
  }
  tts_server::ServiceMetrics metrics([&server] { return (*server)->core().Load(); });
  tts_server::http::HttpDoorOptions options;
  options.listen = "127.0.0.1:0";
  auto door = tts_server::http::HttpDoor::Start(options, (*server)->core(), metrics);
  if (!door.ok()) {
    std::fprintf(stderr, "http_bench: %s\n", door.error().text().c_str());
    return 1;
  }
  auto stub = tts_grpc::NewTTSServiceClient(
      grpc::CreateChannel("127.0.0.1:" + std::to_string((*server)->port()), grpc::InsecureChannelCredentials()));
  httplib::Client client("127.0.0.1", (*door)->port());
  client.set_keep_alive(true);
  // As curl and browsers do: without it the request's header and body
  // segments meet Nagle's algorithm and a delayed acknowledgement (~40 ms).
  client.set_tcp_nodelay(true);

  // Warm both doors and the engine.
  GrpcFirstChunk(*stub, Text(100));
  HttpFirstByte(client, Text(100), "pcm");

  std::printf("time to first audio, ms (median of %d calls; voice bm_george)\n", repetitions);
  std::printf("%7s %16s %18s %18s\n", "chars", "gRPC 1st chunk", "HTTP pcm 1st byte", "HTTP mp3 1st byte");
  for (size_t length : {100, 1000}) {
    const std::string text = Text(length);
    std::vector<double> grpc_ms, pcm_ms, mp3_ms;
    for (int i = 0; i < repetitions; ++i) {
      grpc_ms.push_back(GrpcFirstChunk(*stub, text));
      pcm_ms.push_back(HttpFirstByte(client, text, "pcm"));
      mp3_ms.push_back(HttpFirstByte(client, text, "mp3"));
    }
    std::printf("%7zu %16.1f %18.1f %18.1f\n", text.size(), Median(grpc_ms), Median(pcm_ms), Median(mp3_ms));
  }

  // Real speech to encode: 1,000 characters of flite (16 kHz) and of
  // espeak-ng (22050 Hz).
  std::printf("\nencoder cost on real speech (encoding time / audio time; lower is cheaper)\n");
  std::printf("%7s %10s %10s %12s %10s\n", "format", "input Hz", "audio s", "encode ms", "RTF");
  for (const char* voice : {"bm_george", "ef_lucia"}) {
    std::vector<float> speech;
    int rate = 0;
    synthesizer->Synthesize(
        voice, Text(1000), 1.0,
        [&](int r) {
          rate = r;
          return tts_server::SinkAction::kContinue;
        },
        [&](std::span<const float> s) {
          speech.insert(speech.end(), s.begin(), s.end());
          return tts_server::SinkAction::kContinue;
        });
    const double audio_s = static_cast<double>(speech.size()) / rate;
    for (const char* name : {"mp3", "opus", "aac", "flac", "wav", "pcm"}) {
      const auto format = *tts_server::ParseAudioFormat(name);
      std::vector<double> times;
      for (int i = 0; i < 3; ++i) {
        auto encoder = tts_server::MakeAudioEncoder(format, rate);
        if (!encoder.ok()) {
          std::fprintf(stderr, "http_bench: %s\n", encoder.error().text().c_str());
          return 1;
        }
        std::string out;
        const size_t piece = static_cast<size_t>(rate / 2);
        const auto start = Clock::now();
        for (size_t at = 0; at < speech.size(); at += piece) {
          (*encoder)->Encode(std::span(speech).subspan(at, std::min(piece, speech.size() - at)), out);
        }
        (*encoder)->Finish(out);
        times.push_back(Ms(Clock::now() - start));
      }
      const double ms = Median(times);
      std::printf("%7s %10d %10.1f %12.1f %10.4f\n", name, rate, audio_s, ms, ms / 1000 / audio_s);
    }
  }
  IdleConnections((*door)->port());
  (*door)->Stop();
  (*server)->Shutdown(std::chrono::seconds(1));
  return 0;
}
