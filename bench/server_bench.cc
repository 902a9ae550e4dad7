// Measures the reference speech service end to end, over loopback, through
// the client stub.
//
// Stage 1: the service with its synthesis worker processes, called with
// GenerateTTSStream for English texts of 100, 1,000 and 10,000 characters
// (voice bm_george), one call at a time. Per length: time to the first
// chunk, total time, seconds of audio and the real-time factor (audio
// seconds per second of the call), as medians over a few calls.
// Targets: first chunk under 100 ms at any length; at least 20x real time.
//
// Stage 2, concurrency: the built tts_server (a process of its own, so that
// its memory can be read) with -workers=1 and with the default (one per
// core); 1, 2, 4, 8 and 16 concurrent streaming calls of a 1,000-character
// text, each on a connection of its own, without and with one stalled
// reader (a 10,000-character call that never reads) present. Per row:
// first-chunk p50 and p99 over the calls, total time, aggregate real-time
// factor (all audio seconds over the wall time), the server process's peak
// RSS and its most threads during the row, and the CPU time of the server
// process and of its workers during the row (which a busy machine does not
// distort, unlike the times). Targets: aggregate real-time factor with 2
// workers at least 1.8x that of 1 worker; with 8 concurrent calls every
// first chunk under 100 ms; a stalled reader moves the first-chunk p99 by
// less than 20 ms.
//
// Stage 3, the machine's own ceiling: one and two synthesis worker processes
// speaking the 1,000-character text by themselves, with no service and no
// clients beside them: the aggregate real-time factor that two cores give
// two processes that share nothing, against which stage 2's 1.8x reads.
//
// Attacks (alone: server_bench attacks): the built tts_server with
// -workers=2 -max_queue=16 under each of the attacks of attack/ (Node.js
// scripts): 60 unread GenerateTTS replies on one connection, 5,000 streams
// opened and reset at once, and 18 stalled GenerateTTSStream readers on 18
// connections and on one. Per attack: the server's RSS before, at its peak
// (sampled every 50 ms) and 2 s after the attacker is gone, and a normal
// client's short GenerateTTS calls every 500 ms meanwhile: how many were
// served, their latency, and when the first was served. Skipped without
// Node.js.
//
// Usage: server_bench [repetitions]   (stage 1: default 5, and 3 for 10,000
// characters). The machine's load (uptime) is printed with the figures.
//        server_bench attacks         (the attacks alone)
//        server_bench unmarked        (the first chunk of the text without
//                                      full stops, per English voice, alone)
//        server_bench concurrency [tts_server ...]   (stage 2 alone, for
//                                      each server given in turn: builds
//                                      side by side; default the built one)

#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "llm/base/logger.h"
#include "llm/base/wav_file.h"
#include "llm/tts_grpc/tts_client_stub.h"
#include "llm/tts_server/http/speech_api.h"
#include "llm/tts_server/testing/attacker.h"
#include "llm/tts_server/testing/process_meters.h"
#include "llm/tts_server/testing/server_process.h"
#include "llm/tts_server/testing/service_under_test.h"
#include "llm/tts_server/workers/worker_process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

using bench::Median;
using bench::Percentile;
using bench::Text;
using tts_server::testing_support::Attacker;
using tts_server::testing_support::CpuMs;
using tts_server::testing_support::PeakRss;
using tts_server::testing_support::ProcStatus;
using tts_server::testing_support::ResetPeakRss;
using tts_server::testing_support::ServerProcess;

struct Measure {
  double first_chunk_ms = 0;
  double total_ms = 0;
  double audio_s = 0;
  std::string error;  // empty when the call succeeded
};

Measure StreamOnce(tts_grpc::TTSServiceClient& stub, const std::string& text, const std::string& voice = "bm_george") {
  Measure m;
  tts_grpc::GenerateTTSRequest request;
  request.set_input_text(text);
  request.set_voice_model(voice);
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

std::unique_ptr<tts_grpc::TTSServiceClient> NewClient(const std::string& target, int channel) {
  grpc::ChannelArguments args;
  args.SetInt("grpc.channel_id", channel);  // a connection of its own
  return tts_grpc::NewTTSServiceClient(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
}

struct Row {
  double first_p50 = 0, first_p99 = 0, total_ms = 0, x_real = 0;
  double front_cpu_ms = 0, workers_cpu_ms = 0;
  long peak_rss_kb = 0;
  long peak_threads = 0;
  int failed = 0;
};

// A call of 10,000 characters whose client never reads; cancelled when it
// goes.
class StalledReader {
 public:
  explicit StalledReader(const std::string& target) : client_(NewClient(target, 1 << 20)) {
    tts_grpc::GenerateTTSRequest request;
    request.set_input_text(Text(10000));
    request.set_voice_model("bm_george");
    auto stream = client_->GenerateTTSStream(ctx_, request);
    if (stream.ok()) stream_ = std::move(stream).value();
  }
  ~StalledReader() { ctx_.TryCancel(); }

 private:
  std::unique_ptr<tts_grpc::TTSServiceClient> client_;
  grpc::ClientContext ctx_;
  std::unique_ptr<tts_grpc::TTSService_GenerateTTSStreamClient> stream_;
};

// Aggregate seconds of audio per second when `processes` synthesis workers
// each speak `text` `jobs` times on a thread of their own; 0 when a worker
// fails.
double WorkersAlone(int processes, const std::string& text, int jobs) {
  struct CountingSink final : tts_server::JobSink {
    int sample_rate = 0;
    size_t bytes = 0;
    void Start(int rate) override { sample_rate = rate; }
    bool Audio(std::vector<float>&& samples) override {
      bytes += samples.size() * sizeof(float);
      return true;
    }
  };
  std::vector<std::unique_ptr<tts_server::WorkerProcess>> workers;
  for (int i = 0; i < processes; ++i) {
    auto worker = tts_server::WorkerProcess::Start({TTS_SYNTHESIS_WORKER_BINARY}, std::chrono::seconds(30));
    if (!worker.ok()) return 0;
    CountingSink warm_up;  // loads the engines before the clock starts
    if (!(*worker)->Run({"bm_george", "Hi.", 1.0}, warm_up).ok()) return 0;
    workers.push_back(std::move(worker).value());
  }
  std::vector<double> audio_s(processes, 0.0);
  std::atomic<bool> failed{false};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < processes; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < jobs; ++j) {
        CountingSink sink;
        if (!workers[i]->Run({"bm_george", text, 1.0}, sink).ok() || sink.sample_rate == 0) {
          failed = true;
          return;
        }
        audio_s[i] += static_cast<double>(sink.bytes) / sizeof(float) / sink.sample_rate;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  double total = 0;
  for (double s : audio_s) total += s;
  return failed ? 0 : total / wall_s;
}

// `calls` concurrent streaming calls of `text`, each on a connection of its
// own.
Row Concurrent(const ServerProcess& server, int calls, const std::string& text) {
  static int channel = 0;
  Row row;
  ResetPeakRss(std::to_string(server.pid()));
  std::vector<std::unique_ptr<tts_grpc::TTSServiceClient>> clients;
  for (int i = 0; i < calls; ++i) clients.push_back(NewClient(server.Target(), ++channel));
  // Connect first, so that the figures are the service's, not the
  // handshakes'.
  for (auto& client : clients) StreamOnce(*client, "Hi.");
  std::vector<Measure> measures(calls);
  std::vector<std::thread> threads;
  const std::vector<pid_t> workers = server.WorkerPids();
  const double front_cpu = CpuMs(server.pid()), workers_cpu = CpuMs(workers);
  // A server that spends a thread on each call shows it here.
  tts_server::testing_support::PeakSampler peak_threads(
      [pid = std::to_string(server.pid())] { return tts_server::testing_support::ThreadCount(pid); },
      std::chrono::milliseconds(5));
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    threads.emplace_back([&, i] { measures[i] = StreamOnce(*clients[i], text); });
  }
  for (std::thread& t : threads) t.join();
  row.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  row.peak_rss_kb = ProcStatus(server.pid(), "VmHWM:");
  row.peak_threads = peak_threads.peak();
  row.front_cpu_ms = CpuMs(server.pid()) - front_cpu;
  row.workers_cpu_ms = CpuMs(workers) - workers_cpu;
  std::vector<double> first;
  double audio = 0;
  for (const Measure& m : measures) {
    if (!m.error.empty()) {
      ++row.failed;
      std::fprintf(stderr, "server_bench: %s\n", m.error.c_str());
      continue;
    }
    first.push_back(m.first_chunk_ms);
    audio += m.audio_s;
  }
  if (!first.empty()) {
    row.first_p50 = Percentile(first, 0.5);
    row.first_p99 = Percentile(first, 0.99);
  }
  row.x_real = audio / (row.total_ms / 1000.0);
  return row;
}

// Stage 2 with the tts_server at `binary`: prints the table; returns false
// when a call failed.
bool ConcurrencyRun(const std::string& binary) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string text = Text(1000);
  std::printf("\nconcurrency: %s, streaming calls of %zu characters, each on its own connection (%u cores; %s)\n",
              binary.c_str(), text.size(), cores, tts_server::testing_support::LoadAverage().c_str());
  std::printf("%7s %5s %7s %9s %9s %9s %8s %9s %8s %10s %10s\n", "workers", "calls", "stalled", "first p50",
              "first p99", "total ms", "x real", "peak RSS", "threads", "front CPU", "worker CPU");
  std::vector<int> worker_counts{1};
  if (cores != 1) worker_counts.push_back(static_cast<int>(cores));
  // [workers index][calls index][stalled]
  std::vector<std::vector<std::array<Row, 2>>> rows;
  const int kCalls[] = {1, 2, 4, 8, 16};
  bool all_ok = true;
  for (int workers : worker_counts) {
    // The stalled reader stays for all its rows: never cancelled for it.
    ServerProcess server(binary, {"-workers=" + std::to_string(workers), "-stall_timeout=0"});
    if (!server.ok()) {
      std::fprintf(stderr, "server_bench: tts_server did not start\n");
      return false;
    }
    rows.emplace_back(std::size(kCalls));
    std::unique_ptr<StalledReader> stalled_reader;
    for (bool stalled : {false, true}) {
      if (stalled) {
        // Until its buffer and the flow-control windows (a few MB) are full
        // it still takes turns; then it holds none.
        stalled_reader = std::make_unique<StalledReader>(server.Target());
        const std::vector<pid_t> workers = server.WorkerPids();
        // Settled: its workers idle for two seconds in a row.
        for (int quiet = 0, i = 0; quiet < 4 && i < 120; ++i) {
          const double before = CpuMs(workers);
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          quiet = CpuMs(workers) - before < 20 ? quiet + 1 : 0;
        }
      }
      for (size_t i = 0; i < std::size(kCalls); ++i) {
        const Row row = Concurrent(server, kCalls[i], text);
        rows.back()[i][stalled] = row;
        all_ok = all_ok && row.failed == 0;
        std::printf("%7d %5d %7s %9.1f %9.1f %9.0f %8.1f %6ld MB %8ld %7.0f ms %7.0f ms%s\n", workers, kCalls[i],
                    stalled ? "yes" : "no", row.first_p50, row.first_p99, row.total_ms, row.x_real,
                    row.peak_rss_kb / 1024, row.peak_threads, row.front_cpu_ms, row.workers_cpu_ms,
                    row.failed ? " (calls failed)" : "");
        std::fflush(stdout);
      }
    }
  }
  std::printf("(%s at the end)\n\n", tts_server::testing_support::LoadAverage().c_str());
  if (rows.size() == 2) {
    double worst_ratio = 1e9;
    for (size_t i = 1; i < std::size(kCalls); ++i) {
      worst_ratio = std::min(worst_ratio, rows[1][i][0].x_real / rows[0][i][0].x_real);
    }
    std::printf("aggregate real-time factor, %d workers over 1, 2 or more calls: at least %.2fx (target 1.8x): %s\n",
                worker_counts[1], worst_ratio, worst_ratio >= 1.8 ? "yes" : "NO");
    // Medians of three, each run speaking the text four times per process.
    std::vector<double> one, many;
    for (int run = 0; run < 3; ++run) {
      one.push_back(WorkersAlone(1, text, 4));
      many.push_back(WorkersAlone(worker_counts[1], text, 4));
    }
    const double alone_one = Median(one), alone_many = Median(many);
    std::printf(
        "the machine's ceiling: %d synthesis workers alone (no service, no clients) give %.1fx real time, "
        "1 alone %.1fx: %.2fx (%s)\n",
        worker_counts[1], alone_many, alone_one, alone_one > 0 ? alone_many / alone_one : 0.0,
        tts_server::testing_support::LoadAverage().c_str());
  }
  const std::vector<std::array<Row, 2>>& best = rows.back();
  const double first_8 = best[3][0].first_p99;
  std::printf("8 concurrent calls, every first chunk under 100 ms: %.1f ms: %s\n", first_8,
              first_8 < 100 ? "yes" : "NO");
  double worst_shift = 0;
  for (const auto& pair : best) worst_shift = std::max(worst_shift, pair[1].first_p99 - pair[0].first_p99);
  std::printf("a stalled reader moves the first-chunk p99 by at most %.1f ms (target under 20 ms): %s\n", worst_shift,
              worst_shift < 20 ? "yes" : "NO");
  return all_ok;
}

struct NormalCall {
  double at_ms = 0;  // since the attack took hold
  double ms = 0;
  bool ok = false;
};

// A normal client's GenerateTTS of one short sentence.
NormalCall ShortCall(tts_grpc::TTSServiceClient& stub) {
  tts_grpc::GenerateTTSRequest request;
  request.set_input_text("The birch canoe slid on the smooth planks.");
  request.set_voice_model("bm_george");
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  const Clock::time_point start = Clock::now();
  auto reply = stub.GenerateTTS(ctx, request);
  NormalCall call;
  call.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  call.ok = reply.ok() && !reply->audio_content().empty();
  return call;
}

// A normal client calling every 500 ms on a connection of its own while the
// object lives.
class NormalClient {
 public:
  NormalClient(tts_grpc::TTSServiceClient& stub, Clock::time_point since)
      : thread_([this, &stub, since] {
          while (!stop_) {
            NormalCall call = ShortCall(stub);
            call.at_ms = std::chrono::duration<double, std::milli>(Clock::now() - since).count() - call.ms;
            {
              std::lock_guard<std::mutex> lock(mu_);
              calls_.push_back(call);
            }
            for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~NormalClient() { Stop(); }
  std::vector<NormalCall> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return calls_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<NormalCall> calls_;
  std::thread thread_;
};

struct AttackPlan {
  std::string name;
  std::vector<std::string> server_args;
  std::string script;
  std::vector<std::string> args;  // after --port
  std::string ready;              // the attacker's line that says it took hold; "" for its exit
  std::chrono::seconds hold;      // how long the attacker stays, at most
};

// Accepts a line that holds `text`.
std::function<bool(const std::string&)> Holding(std::string text) {
  return [text = std::move(text)](const std::string& line) { return line.find(text) != std::string::npos; };
}

// Runs one attack as a load and prints its row; false when it did not take
// place.
bool AttackRow(const AttackPlan& plan) {
  std::vector<std::string> server_args{"-listen=127.0.0.1:0"};
  server_args.insert(server_args.end(), plan.server_args.begin(), plan.server_args.end());
  ServerProcess server(TTS_SERVER_BINARY, server_args);
  if (!server.ok()) {
    std::fprintf(stderr, "server_bench: tts_server did not start\n");
    return false;
  }
  auto stub = NewClient(server.Target(), 1);
  if (!ShortCall(*stub).ok) {  // connects and wakes the workers
    std::fprintf(stderr, "server_bench: the normal client's first call failed\n");
    return false;
  }
  const long before = ProcStatus(server.pid(), "VmRSS:");
  std::string report;
  long peak_kb = 0;
  std::vector<NormalCall> calls;
  {
    PeakRss peak(server.pid());
    std::vector<std::string> args{"--port", std::to_string(server.grpc_port())};
    args.insert(args.end(), plan.args.begin(), plan.args.end());
    Attacker attacker(TTS_NODE_EXECUTABLE, std::string(TTS_ATTACK_DIR) + "/" + plan.script, args, server.dir());
    Clock::time_point since = Clock::now();
    std::unique_ptr<NormalClient> normal;
    if (!plan.ready.empty()) {
      report = attacker.WaitForLine(Holding(plan.ready), std::chrono::seconds(30));
      since = Clock::now();
    }
    normal = std::make_unique<NormalClient>(*stub, since);
    const std::string done = attacker.WaitForLine(Holding("\"event\":\"done\""), plan.hold);
    if (plan.ready.empty()) report = attacker.WaitForLine(Holding("\"attack\""), std::chrono::seconds(0));
    if (!done.empty()) report = done;
    attacker.Stop();
    if (plan.ready.empty()) {
      // The flood is over in a second or two: the client's calls just after it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    calls = normal->Stop();
    peak_kb = peak.kib();
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = ProcStatus(server.pid(), "VmRSS:");
  std::vector<double> served_ms;
  double first_served = -1;
  for (const NormalCall& call : calls) {
    if (!call.ok) continue;
    served_ms.push_back(call.ms);
    if (first_served < 0) first_served = call.at_ms;
  }
  std::printf("%-34s %7ld %7ld %9ld %6zu %6zu %8.1f %8.1f %9.0f\n", plan.name.c_str(), before / 1024, peak_kb / 1024,
              after / 1024, calls.size(), served_ms.size(), served_ms.empty() ? 0.0 : Median(served_ms),
              served_ms.empty() ? 0.0 : *std::max_element(served_ms.begin(), served_ms.end()), first_served);
  std::printf("  attacker: %s\n", report.empty() ? "(no report: the attack did not take place)" : report.c_str());
  std::fflush(stdout);
  return !report.empty();
}

// Prints the attack rows; false when an attack did not take place.
bool AttackRuns() {
  if (std::string(TTS_NODE_EXECUTABLE).empty()) {
    std::printf("\nattacks: skipped, Node.js was not found when configuring\n");
    return true;
  }
  const std::vector<std::string> places{"-workers=2", "-max_queue=16"};
  std::vector<std::string> stalled_args = places;
  stalled_args.push_back("-stall_timeout=60");
  const AttackPlan plans[] = {
      {"unread replies (60 calls, 1 conn)",
       places,
       "unread_replies.js",
       {"--calls", "60", "--chars", "1000", "--hold_ms", "20000"},
       "\"event\":\"ready\"",
       std::chrono::seconds(30)},
      {"reset flood (5,000 streams)",
       places,
       "reset_flood.js",
       {"--streams", "5000", "--chars", "1000"},
       "",
       std::chrono::seconds(90)},
      {"stalled readers (18 conns)",
       stalled_args,
       "stalled_readers.js",
       {"--connections", "18", "--streams", "1", "--chars", "10000", "--hold_ms", "20000"},
       "\"event\":\"ready\"",
       std::chrono::seconds(30)},
      {"stalled readers (18 on 1 conn)",
       stalled_args,
       "stalled_readers.js",
       {"--connections", "1", "--streams", "18", "--chars", "10000", "--hold_ms", "20000"},
       "\"event\":\"ready\"",
       std::chrono::seconds(30)},
  };
  std::printf(
      "\nattacks: tts_server -workers=2 -max_queue=16 under attack, and a normal client's short GenerateTTS "
      "every 500 ms (%s)\n",
      tts_server::testing_support::LoadAverage().c_str());
  std::printf("%-34s %7s %7s %9s %6s %6s %8s %8s %9s\n", "attack", "RSS MB", "peak MB", "2 s after", "calls", "served",
              "p50 ms", "max ms", "first at");
  bool all_ok = true;
  for (const AttackPlan& plan : plans) all_ok = AttackRow(plan) && all_ok;
  std::printf(
      "(RSS of the server process; \"first at\": ms after the attack took hold until the normal client "
      "was first served, -1 never; the flood's calls start with it)\n");
  return all_ok;
}

// A text without sentence marks starts with a short piece all the same:
// its first chunk beside that of its first sentence alone, per English
// voice.
void UnmarkedRows(tts_grpc::TTSServiceClient& stub) {
  std::string unmarked = Text(10000);
  for (char& c : unmarked) {
    if (c == '.' || c == '!' || c == '?' || c == ';') c = ',';
  }
  const std::string first_sentence = Text(10000).substr(0, Text(10000).find('.') + 1);
  std::printf(
      "\nfirst chunk, ms (median of 5): 10,000 characters without a full stop beside its first sentence "
      "alone\n%-10s %-8s %12s %12s %7s\n",
      "voice", "engine", "no stops", "sentence", "ratio");
  bool unmarked_ok = true;
  for (const tts_server::http::ListedVoice& voice : tts_server::http::ListVoices()) {
    if (!voice.alias_of.empty() || voice.engine != "flite") continue;
    std::vector<double> long_ms, short_ms;
    for (int i = 0; i < 5; ++i) {
      long_ms.push_back(StreamOnce(stub, unmarked, voice.name).first_chunk_ms);
      short_ms.push_back(StreamOnce(stub, first_sentence, voice.name).first_chunk_ms);
    }
    const double ratio = Median(long_ms) / Median(short_ms);
    unmarked_ok = unmarked_ok && ratio <= 1.5;
    std::printf("%-10s %-8s %12.1f %12.1f %6.2fx\n", voice.name.c_str(), voice.engine_voice.c_str(), Median(long_ms),
                Median(short_ms), ratio);
  }
  std::printf("within 1.5x of the first sentence for every English voice: %s\n", unmarked_ok ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  // "attacks" and "unmarked" run those rows alone; a number is the
  // repetitions of the one-call-at-a-time table.
  const std::string only = argc > 1 && std::atoi(argv[1]) == 0 ? argv[1] : "";
  if (!only.empty() && only != "attacks" && only != "unmarked" && only != "concurrency") {
    std::fprintf(stderr, "usage: server_bench [repetitions | attacks | unmarked | concurrency [tts_server ...]]\n");
    return 2;
  }
  const int repetitions = argc > 1 && only.empty() ? std::max(1, std::atoi(argv[1])) : 0;
  // A closed output (piped into head) or a worker that dies must fail a
  // write, not end the bench before it has stopped the servers it started.
  signal(SIGPIPE, SIG_IGN);
  // Keeps the RPC library up until exit instead of shutting it down when the
  // last channel goes, which can wait for the server's idle threads.
  grpc_init();
  if (only == "attacks") return AttackRuns() ? 0 : 1;
  if (only == "concurrency") {
    // Each server given, one after the other, in one run: builds side by side.
    std::vector<std::string> binaries(argv + 2, argv + argc);
    if (binaries.empty()) binaries.push_back(TTS_SERVER_BINARY);
    bool ok = true;
    for (const std::string& binary : binaries) ok = ConcurrencyRun(binary) && ok;
    return ok ? 0 : 1;
  }

  tts::Logger quiet([](std::string_view) {}, [] { return std::tm{}; }, [](int status) { std::_Exit(status); });
  tts_server::testing_support::ServiceConfig config;
  config.output_dir = tts::TempDirectory();
  auto server = tts_server::testing_support::ServiceUnderTest::Start(
      "127.0.0.1:0", config, tts_server::WorkerProcesses({TTS_SYNTHESIS_WORKER_BINARY}, std::chrono::seconds(10)),
      quiet);
  if (!server.ok()) {
    std::fprintf(stderr, "server_bench: %s\n", server.error().text().c_str());
    return 1;
  }
  auto stub = tts_grpc::NewTTSServiceClient(
      grpc::CreateChannel("127.0.0.1:" + std::to_string((*server)->port()), grpc::InsecureChannelCredentials()));

  // The first call pays for the connection and the engine's start; show it
  // once, then measure warm.
  const Measure cold = StreamOnce(*stub, Text(100));
  if (!cold.error.empty()) {
    std::fprintf(stderr, "server_bench: %s\n", cold.error.c_str());
    return 1;
  }
  if (only == "unmarked") {
    UnmarkedRows(*stub);
    return 0;
  }
  std::printf("one call at a time (%s)\n", tts_server::testing_support::LoadAverage().c_str());
  std::printf("first call (connects): first chunk %.1f ms\n\n", cold.first_chunk_ms);

  std::printf("%7s %5s %9s %14s %10s %8s\n", "chars", "calls", "audio s", "first chunk ms", "total ms", "x real");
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
    std::printf("%7zu %5d %9.1f %14.1f %10.1f %8.1f\n", text.size(), calls, audio, first_ms, Median(total), x_real);
  }
  std::printf("\nfirst chunk under 100 ms: %s; at least 20x real time: %s\n", first_chunk_ok ? "yes" : "NO",
              real_time_ok ? "yes" : "NO");

  UnmarkedRows(*stub);
  (*server)->Shutdown(std::chrono::seconds(1));
  server->reset();
  const bool concurrency_ok = ConcurrencyRun(TTS_SERVER_BINARY);
  return AttackRuns() && concurrency_ok ? 0 : 1;
}
