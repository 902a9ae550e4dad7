#ifndef LLM_TTS_SERVER_GRPC_REACTOR_COUNT_H_
#define LLM_TTS_SERVER_GRPC_REACTOR_COUNT_H_

#include <condition_variable>
#include <mutex>

namespace tts_server {

// Counts a service's reactors from their birth to the end of their
// destruction, so that the service goes only once every call it served is
// gone. gRPC's shutdown waits for the calls as well, but inside the
// library: this makes the wait one of ours, which the reactors' last
// accesses (on the pool's and gRPC's threads) are ordered before.
// Thread-safe.
class ReactorCount {
 public:
  ReactorCount() = default;
  // Waits until no reactor is left.
  ~ReactorCount();
  ReactorCount(const ReactorCount&) = delete;
  ReactorCount& operator=(const ReactorCount&) = delete;

  // A reactor's membership: its first member, so that it is the last
  // destroyed. `count` must outlive it.
  class Member {
   public:
    explicit Member(ReactorCount& count);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    ReactorCount& count_;
  };

 private:
  std::mutex mu_;
  std::condition_variable none_left_;
  int present_ = 0;  // guarded by mu_
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_GRPC_REACTOR_COUNT_H_
