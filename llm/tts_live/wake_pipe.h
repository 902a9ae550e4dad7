#ifndef LLM_TTS_LIVE_WAKE_PIPE_H_
#define LLM_TTS_LIVE_WAKE_PIPE_H_

#include "llm/base/error.h"

namespace tts {

// A pipe that wakes a thread waiting in select or poll: Notify writes a
// byte, the waiter sees read_fd() readable and Drains it. Both ends are
// close-on-exec; the writing end never blocks.
class WakePipe {
 public:
  WakePipe() = default;
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  // Closes both ends.
  ~WakePipe();

  // Makes the pipe. Returns "pipe: <cause>" when the system has none to
  // give. Call once, before any other member.
  Error Open();

  // Writes `byte`; a full pipe already holds a wake-up, so nothing is lost
  // by dropping it. Async-signal-safe (keeps errno), thread-safe.
  void Notify(unsigned char byte = 0) const;

  // The end to wait on, and the one Notify writes to; -1 before Open.
  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }

  // Reads the bytes waiting, without blocking, into `out` (up to `size`),
  // and returns how many were read. Call from the waiting thread only.
  int Drain(unsigned char* out, int size) const;
  void Drain() const;

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace tts

#endif  // LLM_TTS_LIVE_WAKE_PIPE_H_
