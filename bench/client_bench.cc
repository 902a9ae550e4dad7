// Measures the built tts_client as a whole process against a service in this
// process on 127.0.0.1 (by default one on the generated callback API, the
// lightest a C++ service gets, so that the clients rather than the service
// set the pace; -service=binding serves through the project's binding):
//  - long stream: 30 minutes of 24 kHz audio (172,800,000 bytes in 4,800-byte
//    chunks), tts_client alternating with minimal_stream_client (the generated
//    stub's blocking reader writing each chunk as it arrives) and, given
//    -baseline, another tts_client build; wall time, CPU time (user+sys) and
//    peak RSS of each child, medians and ratios to the minimal client.
//    Every WAV file is checked against the audio sent (size and SHA-256), so
//    both programs are known to write the same bytes, and deleted after its
//    run. Children run under spawn_meter, which keeps this process's memory
//    out of their peak RSS.
//  - start-up: one 4,800-byte chunk, spawn to exit, through tts_client and
//    the minimal client, and `tts_client -h` (no call at all), interleaved
//    with /bin/true as the floor of starting a process (and the baseline's
//    call); median, p90 and min of each, and the ratios between them.
//
// Targets: on the long stream, tts_client's wall time <= 0.8x the minimal
// client's, its CPU time <= 1.1x, its peak RSS <= audio size + 32 MiB; the
// one-chunk call no slower than the baseline's (given -baseline), its median
// <= 8 ms; `-h` median <= 3 ms. The load average is printed before and
// after each part: figures from a busy machine are worth their ratios only.
//
// Usage: client_bench [-long_runs=5] [-short_runs=50] [-client=PATH]
//                     [-minimal=PATH] [-baseline=PATH] [-meter=PATH]
//                     [-floor=/bin/true] [-service=reactor|binding]
//        client_bench -serve   (serves until standard input closes; the
//                               request's text is the number of chunks)

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>

#include "bench/bench_support.h"
#include "experimental/users/wendlemoor/llm/tts_grpc/tts.grpc.pb.h"
#include "llm/base/flags.h"
#include "llm/base/wav_file.h"
#include "llm/tts_grpc/tts_service.h"
#include "llm/tts_grpc/tts_service_registration.h"

namespace {

using tts_grpc::GenerateTTSRequest;
using tts_grpc::GenerateTTSResponse;

constexpr int32_t kSampleRate = 24000;
constexpr size_t kChunkBytes = 4800;
constexpr int64_t kLongChunks = 36000;  // 30 min x 60 s x 24000 Hz x 4 bytes / 4800
constexpr int64_t kShortChunks = 1;
constexpr double kRssSlackBytes = 32.0 * 1024 * 1024;
constexpr double kWallRatioTarget = 0.8;
constexpr double kCpuRatioTarget = 1.1;
constexpr double kShortMedianTargetMs = 8.0;
constexpr double kHelpMedianTargetMs = 3.0;

// The audio of chunk `index`: a fixed pseudo-random pattern with the index in
// its first eight bytes, so that a lost, repeated or reordered chunk changes
// the file's hash.
void FillChunk(int64_t index, std::string& out) {
  static const std::string kPattern = [] {
    std::string pattern(kChunkBytes, '\0');
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (char& c : pattern) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    return pattern;
  }();
  out = kPattern;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(static_cast<uint64_t>(index) >> (8 * i));
}

// Streams as many chunks as the request's text says (a decimal count),
// through the project's service binding.
class BindingChunkService final : public tts_grpc::UnimplementedTTSServiceServer {
 public:
  tts::Error GenerateTTSStream(const GenerateTTSRequest& request,
                               tts_grpc::TTSService_GenerateTTSStreamServer& stream) override {
    tts::Result<int64_t> count = tts::ParseIntValue(request.input_text());
    if (!count.ok()) return tts::Error::Status(tts::StatusCode::kInvalidArgument, "text is not a chunk count");
    GenerateTTSResponse response;
    response.set_audio_sample_rate(kSampleRate);
    for (int64_t i = 0; i < *count; ++i) {
      FillChunk(i, *response.mutable_audio_content());
      if (tts::Error err = stream.Send(response)) return err;
    }
    return tts::Error();
  }
};

namespace proto = ::experimental::users::wendlemoor::llm::tts_grpc;

// The same stream from the generated code's callback API, each write started
// by the last one's completion on the library's own thread: no thread of the
// service's own waits for each message, so the service costs the clients as
// little of the machine as a C++ service can.
class ReactorChunkService final : public proto::TTSService::CallbackService {
 public:
  grpc::ServerWriteReactor<proto::GenerateTTSResponse>* GenerateTTSStream(
      grpc::CallbackServerContext*, const proto::GenerateTTSRequest* request) override {
    tts::Result<int64_t> count = tts::ParseIntValue(request->input_text());
    return new ChunkWriter(count.ok() ? *count : -1);
  }

 private:
  class ChunkWriter final : public grpc::ServerWriteReactor<proto::GenerateTTSResponse> {
   public:
    explicit ChunkWriter(int64_t count) : count_(count) {
      response_.set_audio_sample_rate(kSampleRate);
      if (count_ < 0) {
        Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "text is not a chunk count"));
        return;
      }
      WriteNext();
    }
    void OnWriteDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "write failed"));
        return;
      }
      WriteNext();
    }
    void OnDone() override { delete this; }

   private:
    void WriteNext() {
      if (next_ == count_) {
        Finish(grpc::Status::OK);
        return;
      }
      FillChunk(next_++, *response_.mutable_audio_content());
      StartWrite(&response_);
    }

    const int64_t count_;
    int64_t next_ = 0;
    proto::GenerateTTSResponse response_;
  };
};

using Digest = std::array<unsigned char, 32>;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  Digest Final() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest.data(), &length);
    return digest;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string Hex(const Digest& d) {
  std::string out;
  char two[3];
  for (unsigned char c : d) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

struct FileCheck {
  uint64_t size = 0;
  Digest digest{};
};

// The WAV file a correct client writes for `chunks` chunks.
FileCheck Expected(int64_t chunks) {
  const uint64_t audio = static_cast<uint64_t>(chunks) * kChunkBytes;
  FileCheck check;
  check.size = tts::kWavHeaderSize + audio;
  Sha256 sha;
  const auto header = tts::WavHeader(audio, kSampleRate);
  sha.Update(header.data(), header.size());
  std::string chunk;
  for (int64_t i = 0; i < chunks; ++i) {
    FillChunk(i, chunk);
    sha.Update(chunk.data(), chunk.size());
  }
  check.digest = sha.Final();
  return check;
}

std::optional<FileCheck> HashFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  FileCheck check;
  Sha256 sha;
  std::vector<char> block(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    sha.Update(block.data(), static_cast<size_t>(n));
    check.size += static_cast<uint64_t>(n);
  }
  ::close(fd);
  check.digest = sha.Final();
  return check;
}

// The regular files directly inside `dir`.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        files.push_back(dir + "/" + e->d_name);
      }
    }
    ::closedir(d);
  }
  return files;
}

struct ChildRun {
  bool ok = false;
  std::string failure;
  double wall_ms = 0;
  double cpu_ms = 0;
  double user_ms = 0;
  double sys_ms = 0;
  double max_rss_bytes = 0;
  long minor_faults = 0;
  long major_faults = 0;
  long voluntary_switches = 0;
  long involuntary_switches = 0;
  double self_cpu_ms = 0;  // this process's CPU meanwhile: mostly the service
  // The CPU time of every other process meanwhile (-1 where unknown): how
  // busy the machine was besides the child and the service.
  double others_cpu_ms = -1;
};

double Ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

double SelfCpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return Ms(ru.ru_utime) + Ms(ru.ru_stime);
}

// The CPU time all processes have used so far, from /proc/stat (Linux), in
// ms; nullopt where it cannot be read.
std::optional<double> MachineBusyMs() {
  FILE* stat = std::fopen("/proc/stat", "r");
  if (stat == nullptr) return std::nullopt;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  const int fields = std::fscanf(stat, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle,
                                 &iowait, &irq, &softirq, &steal);
  std::fclose(stat);
  if (fields != 8) return std::nullopt;
  return static_cast<double>(user + nice + system + irq + softirq + steal) * 1e3 / ::sysconf(_SC_CLK_TCK);
}

// Runs `argv` under `meter` (see spawn_meter.cc: it keeps this process's
// memory out of the child's peak RSS) with the environment `env`, and returns
// the child's measurements. ok when the child exited 0.
ChildRun Spawn(const std::string& meter, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  ChildRun run;
  std::vector<char*> cargv{const_cast<char*>(meter.c_str())}, cenv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  int report[2];
  if (::pipe(report) != 0) {
    run.failure = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, report[1], 1);
  posix_spawn_file_actions_addclose(&actions, report[0]);
  posix_spawn_file_actions_addclose(&actions, report[1]);

  const double self_before = SelfCpuMs();
  const std::optional<double> busy_before = MachineBusyMs();
  pid_t pid = 0;
  const int spawn_error = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);
  if (spawn_error != 0) {
    ::close(report[0]);
    run.failure = "spawn " + meter + ": " + std::strerror(spawn_error);
    return run;
  }
  std::string line;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.self_cpu_ms = SelfCpuMs() - self_before;
  const std::optional<double> busy_after = MachineBusyMs();

  int outcome = 0;
  long long wall_us = 0, user_us = 0, sys_us = 0, max_rss = 0;
  if (std::sscanf(line.c_str(), "%d %lld %lld %lld %lld %ld %ld %ld %ld", &outcome, &wall_us, &user_us, &sys_us,
                  &max_rss, &run.minor_faults, &run.major_faults, &run.voluntary_switches,
                  &run.involuntary_switches) != 9) {
    run.failure = "spawn_meter reported nothing for " + argv[0];
    return run;
  }
  run.wall_ms = wall_us / 1e3;
  run.user_ms = user_us / 1e3;
  run.sys_ms = sys_us / 1e3;
  run.cpu_ms = run.user_ms + run.sys_ms;
  if (busy_before && busy_after) {
    run.others_cpu_ms = std::max(0.0, *busy_after - *busy_before - run.cpu_ms - run.self_cpu_ms);
  }
  run.max_rss_bytes = static_cast<double>(max_rss);
  if (outcome == 0) {
    run.ok = true;
  } else if (outcome > 0) {
    run.failure = "exit status " + std::to_string(outcome);
  } else {
    run.failure = "killed by signal " + std::to_string(-outcome);
  }
  return run;
}

// One program under measurement: how to start it for a given chunk count.
struct Subject {
  std::string label;
  std::vector<std::string> (*argv_for)(const Subject&, const std::string& addr, int64_t chunks);
  std::string binary;
  bool writes_wav = true;
};

std::vector<std::string> ClientArgv(const Subject& s, const std::string& addr, int64_t chunks) {
  return {s.binary, "-addr=" + addr, "-text=" + std::to_string(chunks), "-play=false"};
}

std::vector<std::string> MinimalArgv(const Subject& s, const std::string& addr, int64_t chunks) {
  return {s.binary, addr, std::to_string(chunks)};
}

std::vector<std::string> HelpArgv(const Subject& s, const std::string&, int64_t) { return {s.binary, "-h"}; }

std::vector<std::string> FloorArgv(const Subject& s, const std::string&, int64_t) { return {s.binary}; }

// Runs `subject` once with a fresh TMPDIR under `scratch`; checks that it
// wrote exactly one file equal to `expected`, then removes it.
ChildRun RunOnce(const std::string& meter, const Subject& subject, const std::string& addr, int64_t chunks,
                 const std::string& scratch, const FileCheck& expected) {
  static int serial = 0;
  const std::string dir = scratch + "/run" + std::to_string(++serial);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    ChildRun failed;
    failed.failure = "mkdir " + dir + ": " + std::strerror(errno);
    return failed;
  }
  ChildRun run = Spawn(meter, subject.argv_for(subject, addr, chunks), {"TMPDIR=" + dir, "PATH=/usr/bin:/bin"});
  const std::vector<std::string> files = FilesIn(dir);
  if (run.ok && subject.writes_wav) {
    if (files.size() != 1) {
      run.ok = false;
      run.failure = "expected one file in TMPDIR, found " + std::to_string(files.size());
    } else if (std::optional<FileCheck> got = HashFile(files[0]); !got) {
      run.ok = false;
      run.failure = "cannot read " + files[0];
    } else if (got->size != expected.size || got->digest != expected.digest) {
      run.ok = false;
      run.failure = "file differs from the audio sent: " + std::to_string(got->size) + " bytes, sha256 " +
                    Hex(got->digest) + "; expected " + std::to_string(expected.size) + " bytes, sha256 " +
                    Hex(expected.digest);
    }
  }
  for (const std::string& f : files) ::unlink(f.c_str());
  ::rmdir(dir.c_str());
  return run;
}

// Nearest-rank percentile of an unsorted sample; p in (0, 100].
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename F>
std::vector<double> Field(const std::vector<ChildRun>& runs, F f) {
  std::vector<double> out;
  for (const ChildRun& r : runs) out.push_back(f(r));
  return out;
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

void PrintLoad() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("-- load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::fflush(stdout);
}

// Runs the long stream `runs` times for each subject, alternating. Returns
// false when any run failed.
bool LongStream(const std::string& meter, const std::vector<Subject>& subjects, const std::string& addr, int runs,
                const std::string& scratch) {
  const FileCheck expected = Expected(kLongChunks);
  const double audio_bytes = static_cast<double>(kLongChunks) * kChunkBytes;
  std::printf("== Long stream: %" PRId64 " chunks x %zu bytes = %.0f bytes of audio at %d Hz\n", kLongChunks,
              kChunkBytes, audio_bytes, kSampleRate);
  std::printf("   expected file: %" PRIu64 " bytes, sha256 %s\n", expected.size, Hex(expected.digest).c_str());
  std::vector<std::vector<ChildRun>> results(subjects.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t s = 0; s < subjects.size(); ++s) {
      ChildRun run = RunOnce(meter, subjects[s], addr, kLongChunks, scratch, expected);
      if (!run.ok) {
        std::printf("   %-22s run %d FAILED: %s\n", subjects[s].label.c_str(), i + 1, run.failure.c_str());
        return false;
      }
      std::printf(
          "   %-22s run %d: wall %8.1f ms  cpu %8.1f ms (user %7.1f, sys %7.1f)  "
          "peak RSS %7.1f MiB  minor faults %6ld  switches %ld+%ld  service cpu %7.1f ms  "
          "others' cpu %7.1f ms  file ok\n",
          subjects[s].label.c_str(), i + 1, run.wall_ms, run.cpu_ms, run.user_ms, run.sys_ms,
          run.max_rss_bytes / (1 << 20), run.minor_faults, run.voluntary_switches, run.involuntary_switches,
          run.self_cpu_ms, run.others_cpu_ms);
      results[s].push_back(run);
    }
  }
  std::printf("   every file of both programs: %" PRIu64 " bytes, sha256 as expected (identical)\n", expected.size);
  std::printf("   medians of %d runs:\n", runs);
  std::vector<double> wall, cpu, rss;
  for (size_t s = 0; s < subjects.size(); ++s) {
    wall.push_back(Median(Field(results[s], [](const ChildRun& r) { return r.wall_ms; })));
    cpu.push_back(Median(Field(results[s], [](const ChildRun& r) { return r.cpu_ms; })));
    rss.push_back(Median(Field(results[s], [](const ChildRun& r) { return r.max_rss_bytes; })));
    std::printf("   %-22s wall %8.1f ms  cpu %8.1f ms  peak RSS %7.1f MiB (%.0f bytes)\n", subjects[s].label.c_str(),
                wall[s], cpu[s], rss[s] / (1 << 20), rss[s]);
  }
  // subjects[1] is the minimal client, the yardstick of the others.
  for (size_t s = 0; s < subjects.size(); ++s) {
    if (s == 1) continue;
    std::printf("   ratios %s / %s: wall %.3f  cpu %.3f  peak RSS %.3f\n", subjects[s].label.c_str(),
                subjects[1].label.c_str(), wall[s] / wall[1], cpu[s] / cpu[1], rss[s] / rss[1]);
  }
  if (subjects.size() >= 3) {
    std::printf("   ratios %s / %s: wall %.3f  cpu %.3f  peak RSS %.3f\n", subjects[0].label.c_str(),
                subjects[2].label.c_str(), wall[0] / wall[2], cpu[0] / cpu[2], rss[0] / rss[2]);
  }
  std::printf("   target wall <= %.1fx minimal: %.3fx, %s\n", kWallRatioTarget, wall[0] / wall[1],
              Verdict(wall[0] <= kWallRatioTarget * wall[1]));
  std::printf("   target cpu <= %.1fx minimal: %.3fx, %s\n", kCpuRatioTarget, cpu[0] / cpu[1],
              Verdict(cpu[0] <= kCpuRatioTarget * cpu[1]));
  const double rss_limit = audio_bytes + kRssSlackBytes;
  std::printf("   target client peak RSS <= %.0f bytes (audio + 32 MiB = %.1f MiB): %.0f bytes, %s\n", rss_limit,
              rss_limit / (1 << 20), rss[0], Verdict(rss[0] <= rss_limit));
  return true;
}

// Times `runs` whole-process runs per subject, interleaved, so that a change
// of load touches all alike. subjects: the client's call, the minimal
// client's call, the client's -h, the floor, and optionally the baseline's
// call.
bool StartUp(const std::string& meter, const std::vector<Subject>& subjects, const std::string& addr, int runs,
             const std::string& scratch) {
  const FileCheck expected = Expected(kShortChunks);
  std::printf("== Start-up: a call for %" PRId64 " chunk of %zu bytes, spawn to exit, %d runs each\n", kShortChunks,
              kChunkBytes, runs);
  std::vector<std::vector<ChildRun>> results(subjects.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t s = 0; s < subjects.size(); ++s) {
      ChildRun run = RunOnce(meter, subjects[s], addr, kShortChunks, scratch, expected);
      if (!run.ok) {
        std::printf("   %-28s run %d FAILED: %s\n", subjects[s].label.c_str(), i + 1, run.failure.c_str());
        return false;
      }
      results[s].push_back(run);
    }
  }
  std::vector<double> median(subjects.size());
  for (size_t s = 0; s < subjects.size(); ++s) {
    const std::vector<double> wall = Field(results[s], [](const ChildRun& r) { return r.wall_ms; });
    const std::vector<double> cpu = Field(results[s], [](const ChildRun& r) { return r.cpu_ms; });
    const std::vector<double> rss = Field(results[s], [](const ChildRun& r) { return r.max_rss_bytes; });
    median[s] = Median(wall);
    std::printf(
        "   %-28s wall median %6.2f ms  p90 %6.2f ms  min %6.2f ms   cpu median %6.2f ms  "
        "peak RSS median %5.1f MiB\n",
        subjects[s].label.c_str(), median[s], bench::Percentile(wall, 0.9), *std::min_element(wall.begin(), wall.end()),
        Median(cpu), Median(rss) / (1 << 20));
  }
  const double call = median[0], minimal = median[1], help = median[2], floor = median[3];
  std::printf(
      "   ratios of medians: call / minimal call %.2f, call / floor %.1f, -h / floor %.1f, "
      "call / -h %.2f; call - -h %.2f ms\n",
      call / minimal, call / floor, help / floor, call / help, call - help);
  if (subjects.size() >= 5) {
    const double baseline = median[4];
    std::printf("   target call no slower than %s: %.2f ms / %.2f ms = %.3f, %s\n", subjects[4].label.c_str(), call,
                baseline, call / baseline, Verdict(call <= baseline));
  }
  std::printf("   target call median <= %.0f ms: %.2f ms, %s\n", kShortMedianTargetMs, call,
              Verdict(call <= kShortMedianTargetMs));
  std::printf("   target -h median <= %.0f ms: %.2f ms, %s\n", kHelpMedianTargetMs, help,
              Verdict(help <= kHelpMedianTargetMs));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t long_runs = 5;
  int64_t short_runs = 50;
  bool serve_only = false;
  std::string client_binary, minimal_binary, baseline_binary, floor_binary, meter_binary;
  std::string service_kind = "reactor";
  tts::FlagSet flags("client_bench");
  flags.AddInt("long_runs", "runs of the long stream per client (0 skips it)", 5, &long_runs);
  flags.AddInt("short_runs", "runs of each start-up case (0 skips them)", 50, &short_runs);
  flags.AddString("client", "the tts_client binary", TTS_CLIENT_BINARY, &client_binary);
  flags.AddString("minimal", "the minimal stream client binary", MINIMAL_STREAM_CLIENT_BINARY, &minimal_binary);
  flags.AddString("baseline", "another tts_client binary (an earlier build) measured beside it", "", &baseline_binary);
  flags.AddString("meter", "the spawn_meter binary", SPAWN_METER_BINARY, &meter_binary);
  flags.AddString("floor", "a trivial program, timed as the floor of process start-up", "/bin/true", &floor_binary);
  flags.AddString("service", "the service: reactor (the generated callback API) or binding (the project's)", "reactor",
                  &service_kind);
  flags.AddBool("serve", "only serve: print the address, then serve until standard input closes", false, &serve_only);
  const std::vector<std::string> args(argv + 1, argv + argc);
  tts::ParseOutcome parsed = flags.Parse(args);
  if (!parsed.ok()) return tts::WriteEarlyExit(parsed.exit);

  if (service_kind != "reactor" && service_kind != "binding") {
    std::fprintf(stderr, "client_bench: -service is reactor or binding, not %s\n", service_kind.c_str());
    return 2;
  }
  // The service's lines would only disturb the figures.
  gpr_set_log_function([](gpr_log_func_args*) {});
  // As in tts_client: Abseil's lock-order checks on every gRPC mutex are a
  // debugging aid that would make the service slower than it need be.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  BindingChunkService binding_service;
  ReactorChunkService reactor_service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Service> registered;
  if (service_kind == "binding") {
    registered = tts_grpc::RegisterTTSService(builder, binding_service);
  } else {
    builder.RegisterService(&reactor_service);
  }
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port <= 0) {
    std::fprintf(stderr, "client_bench: cannot start the service on 127.0.0.1\n");
    return 1;
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  if (serve_only) {
    // For running a client by hand under a profiler against the same service.
    std::printf("%s\n", addr.c_str());
    std::fflush(stdout);
    char ignored[256];
    while (::read(0, ignored, sizeof ignored) > 0) {
    }
    server->Shutdown();
    return 0;
  }

  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/client_bench.XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) {
    std::fprintf(stderr, "client_bench: mkdtemp %s: %s\n", scratch.c_str(), std::strerror(errno));
    return 1;
  }

  std::printf("%s service on %s; %ld CPUs online\n", service_kind.c_str(), addr.c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  const Subject client{"tts_client", ClientArgv, client_binary};
  const Subject minimal{"minimal_stream_client", MinimalArgv, minimal_binary};
  const Subject help{"tts_client -h", HelpArgv, client_binary, /*writes_wav=*/false};
  const Subject floor{floor_binary, FloorArgv, floor_binary, /*writes_wav=*/false};

  const Subject baseline{"tts_client (baseline)", ClientArgv, baseline_binary};
  std::vector<Subject> long_subjects{client, minimal};
  std::vector<Subject> short_subjects{client, minimal, help, floor};
  if (!baseline_binary.empty()) {
    long_subjects.push_back(baseline);
    short_subjects.push_back(baseline);
  }

  bool ok = true;
  if (long_runs > 0) {
    PrintLoad();
    ok = LongStream(meter_binary, long_subjects, addr, static_cast<int>(long_runs), scratch) && ok;
  }
  if (short_runs > 0) {
    PrintLoad();
    ok = StartUp(meter_binary, short_subjects, addr, static_cast<int>(short_runs), scratch) && ok;
  }
  PrintLoad();

  ::rmdir(scratch.c_str());
  server->Shutdown();
  return ok ? 0 : 1;
}
