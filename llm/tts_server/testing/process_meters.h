#ifndef LLM_TTS_SERVER_TESTING_PROCESS_METERS_H_
#define LLM_TTS_SERVER_TESTING_PROCESS_METERS_H_

// What tests and benchmarks read of a process and of the machine, from
// /proc (Linux). Each reads the file afresh; where it cannot, it says so by
// its result (0 or -1, as each says). Header-only.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tts_server::testing_support {

// The number after `field` (e.g. "VmRSS:") in /proc/<pid>/status ("self":
// this process); -1 when there is none.
inline long ProcStatus(const std::string& pid, const std::string& field) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}
inline long ProcStatus(pid_t pid, const std::string& field) { return ProcStatus(std::to_string(pid), field); }

// The resident memory of `pid`, in KiB; -1 when unknown.
inline long RssKib(const std::string& pid = "self") { return ProcStatus(pid, "VmRSS:"); }

// The threads of `pid`; -1 when unknown.
inline long ThreadCount(const std::string& pid) { return ProcStatus(pid, "Threads:"); }

// The threads of `pid` named `name` (their comm, at most 15 bytes).
inline long ThreadsNamed(const std::string& pid, const std::string& name) {
  long count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Resets the peak resident memory (VmHWM) of `pid` to its resident memory
// now, so that it shows the peak of what follows; false where it cannot.
inline bool ResetPeakRss(const std::string& pid = "self") {
  std::ofstream clear("/proc/" + pid + "/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

// The CPU time `pid` has used so far, in milliseconds; 0 once it has gone.
inline double CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double CpuMs(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t pid : pids) sum += CpuMs(pid);
  return sum;
}

// The CPU time every process has used so far, from /proc/stat, in
// milliseconds; 0 where it cannot be read.
inline double MachineBusyMs() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  if (!(in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) || cpu != "cpu") return 0;
  return static_cast<double>(user + nice + system + irq + softirq + steal) * 1000.0 /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// "load average 1.84, 1.61, 1.70", from /proc/loadavg.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return "load average " + one + ", " + five + ", " + fifteen;
}

// The highest value `read` gives while the sampler lives, read every
// `every` on a thread of its own (and once more when asked).
class PeakSampler {
 public:
  explicit PeakSampler(std::function<long()> read, std::chrono::milliseconds every = std::chrono::milliseconds(50))
      : read_(std::move(read)), every_(every), peak_(read_()), thread_([this] { Sample(); }) {}
  ~PeakSampler() {
    stop_ = true;
    thread_.join();
  }
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;

  long peak() const { return std::max(peak_.load(), read_()); }

 private:
  void Sample() {
    while (!stop_) {
      const long now = read_();
      if (now > peak_) peak_ = now;
      std::this_thread::sleep_for(every_);
    }
  }

  const std::function<long()> read_;
  const std::chrono::milliseconds every_;
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The peak resident memory of `pid` while it lives, sampled every 50 ms.
class PeakRss {
 public:
  explicit PeakRss(pid_t pid) : sampler_([pid = std::to_string(pid)] { return RssKib(pid); }) {}
  // KiB; -1 when unknown.
  long kib() const { return sampler_.peak(); }

 private:
  PeakSampler sampler_;
};

}  // namespace tts_server::testing_support

#endif  // LLM_TTS_SERVER_TESTING_PROCESS_METERS_H_
