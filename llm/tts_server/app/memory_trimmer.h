#ifndef LLM_TTS_SERVER_APP_MEMORY_TRIMMER_H_
#define LLM_TTS_SERVER_APP_MEMORY_TRIMMER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tts_server {

// Gives the system back memory the allocator keeps after a burst. glibc
// keeps what was freed in its arenas: a flood of streams opened and reset
// at once leaves a hundred megabytes that nothing uses, and only
// malloc_trim returns it. The trimmer looks at the process's resident size
// every `interval` and trims once it has grown by `slack` since the last
// trim, or at most once a second while it stays `slack` above the least it
// has been after a trim. Where the C library has no malloc_trim it does
// nothing. One per process.
class MemoryTrimmer {
 public:
  MemoryTrimmer(std::chrono::milliseconds interval, uint64_t slack_bytes);
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // Trims performed so far; thread-safe.
  int trims() const;

 private:
  void Watch();

  const std::chrono::milliseconds interval_;
  const uint64_t slack_bytes_;
  mutable std::mutex mu_;
  std::condition_variable stop_;
  bool stopping_ = false;  // guarded by mu_
  int trims_ = 0;          // guarded by mu_
  std::thread thread_;
};

// The resident size of this process in bytes, 0 when it cannot be read.
uint64_t ResidentBytes();

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_APP_MEMORY_TRIMMER_H_
