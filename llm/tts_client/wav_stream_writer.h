#ifndef LLM_TTS_CLIENT_WAV_STREAM_WRITER_H_
#define LLM_TTS_CLIENT_WAV_STREAM_WRITER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "llm/base/error.h"
#include "llm/base/file_system.h"
#include "llm/base/wav_file.h"

namespace tts {

// Where a streamed WAV file goes, and how much audio may wait for the disk.
struct WavOutput {
  FileSystem* file_system = &RealFileSystem();
  RandomSource random = DefaultTempNameRandom;
  // Empty: TempDirectory().
  std::string temp_dir;
  // Audio gathered before a write. A stream shorter than this is written
  // whole at Finish on the caller's thread, with no thread of its own.
  size_t batch_bytes = size_t{256} << 10;
  // The most audio waiting to be written; Append waits beyond it, which in
  // turn holds the sender back.
  size_t max_queued_bytes = size_t{4} << 20;
};

// Writes one WAV file (see saveWav: the same name, header, bytes and errors)
// while its audio still arrives: once a batch of chunks is queued, a thread
// of its own writes them behind a provisional header, and Finish puts the
// final sizes into the header. The file is created with the first batch, or
// at Finish for a shorter stream. Until Finish, a signal that would end the
// process (SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, unless ignored) removes
// the partial file first; only one writer at a time in a process does so.
//
// One caller thread uses it; the writing thread is internal.
class WavStreamWriter {
 public:
  WavStreamWriter(int32_t sample_rate, WavOutput output);
  WavStreamWriter(const WavStreamWriter&) = delete;
  WavStreamWriter& operator=(const WavStreamWriter&) = delete;
  // Abandon()s the file unless Finish ran.
  ~WavStreamWriter();

  // Queues `chunk`'s bytes, taken over without a copy, after those before.
  // Waits while max_queued_bytes are already waiting. After a failed write
  // the rest is dropped; Finish reports the failure.
  void Append(std::string&& chunk);

  // The audio bytes appended so far.
  uint64_t size() const { return appended_bytes_; }

  // Writes what is left and the final header, closes the file and returns
  // its path, or the first failure as saveWav words it ("creating temp
  // file: ...", "writing header: ...", "writing data: ..."); a file that
  // was created then stays, closed, with the final header where it could be
  // written. Call once.
  Result<std::string> Finish();

  // Stops writing and removes the file if one was created. Idempotent.
  void Abandon();

 private:
  // Writes `batch` (creating the file first when there is none); with
  // `final`, under the final header when the file is created now. Records
  // the first failure and writes nothing after it.
  void WriteBatch(const std::vector<std::string>& batch, bool final);
  void WriterLoop();
  // Ends the writing thread: with `drop`, without writing what is queued.
  void StopWriter(bool drop);

  const int32_t sample_rate_;
  const WavOutput output_;
  uint64_t appended_bytes_ = 0;  // the caller's
  bool done_ = false;            // the caller's: Finish or Abandon ran

  // Before the thread starts, and after it is joined, only the caller
  // touches these; in between, only under mu_.
  std::mutex mu_;
  std::condition_variable wake_writer_;
  std::condition_variable wake_caller_;
  std::vector<std::string> queue_;
  size_t queued_bytes_ = 0;
  bool closing_ = false;   // drain the queue, then end
  bool dropping_ = false;  // end without writing the queue
  bool writer_waiting_ = false;
  bool caller_waiting_ = false;
  std::thread writer_;
  // When no thread could be started, Append writes each batch itself.
  bool write_inline_ = false;

  // The writing thread's while it runs; the caller's before and after.
  std::unique_ptr<WritableFile> file_;
  bool header_provisional_ = false;
  // Whether the signals that end the process remove the file first.
  bool removal_armed_ = false;
  Error error_;
};

}  // namespace tts

#endif  // LLM_TTS_CLIENT_WAV_STREAM_WRITER_H_
