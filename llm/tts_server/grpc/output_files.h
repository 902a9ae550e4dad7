#ifndef LLM_TTS_SERVER_GRPC_OUTPUT_FILES_H_
#define LLM_TTS_SERVER_GRPC_OUTPUT_FILES_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "llm/base/logger.h"

namespace tts_server {

// The files GenerateTTSLocalFile wrote, kept within a total size and an
// age: past either bound the oldest are removed, at once for the size and
// within a second of their time for the age. Only files handed to Add are
// ever removed, so other files in the directory (a client's own, say) are
// safe; a file is handed over only once its call has written it whole.
// A file that cannot be removed is logged to `log`, borrowed. Thread-safe.
class OutputFiles {
 public:
  OutputFiles(uint64_t max_bytes, std::chrono::seconds max_age, tts::Logger& log);
  // Stops watching; leaves the files where they are.
  ~OutputFiles();
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  // Records `path`, of `bytes`, as written now; then removes the oldest
  // files while the total is over max_bytes (the newest stays, whatever its
  // size: its call has just answered its path).
  void Add(const std::string& path, uint64_t bytes);

  // The files kept now and their total size.
  size_t count() const;
  uint64_t total_bytes() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct File {
    std::string path;
    uint64_t bytes;
    Clock::time_point written;
  };
  // Removes the oldest file. Under mu_.
  void RemoveOldest();
  void Expire();

  const uint64_t max_bytes_;
  const std::chrono::seconds max_age_;
  tts::Logger& log_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<File> files_;  // oldest first; guarded by mu_
  uint64_t total_ = 0;      // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  std::thread expiry_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_GRPC_OUTPUT_FILES_H_
