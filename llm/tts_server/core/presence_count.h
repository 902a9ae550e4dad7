#ifndef LLM_TTS_SERVER_CORE_PRESENCE_COUNT_H_
#define LLM_TTS_SERVER_CORE_PRESENCE_COUNT_H_

#include <condition_variable>
#include <mutex>

namespace tts_server {

// Counts objects from their birth to the end of their destruction, so that
// their owner goes only once every one of them is gone, whichever thread
// lets go of the last: the core's calls, a door's reactors (gRPC's shutdown
// waits for the calls as well, but inside the library; this makes the wait
// one of ours, which the reactors' last accesses are ordered before).
// Thread-safe.
class PresenceCount {
 public:
  PresenceCount() = default;
  // Waits until no presence is left.
  ~PresenceCount();
  PresenceCount(const PresenceCount&) = delete;
  PresenceCount& operator=(const PresenceCount&) = delete;

  // One object's presence: its first member, so that it is the last
  // destroyed. `count` must outlive it.
  class Presence {
   public:
    explicit Presence(PresenceCount& count);
    ~Presence();
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

   private:
    PresenceCount& count_;
  };

 private:
  std::mutex mu_;
  std::condition_variable none_left_;
  int present_ = 0;  // guarded by mu_
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_CORE_PRESENCE_COUNT_H_
