#ifndef LLM_TTS_SERVER_CORE_ADMISSION_H_
#define LLM_TTS_SERVER_CORE_ADMISSION_H_

#include <mutex>

#include "llm/base/error.h"

namespace tts_server {

// Bounds the calls in progress: one per synthesis worker and `max_queue`
// more; beyond that a call is turned away at once with ResourceExhausted.
// Every call admitted takes turns at the workers and holds a bounded audio
// buffer, so this bounds the service's memory and how long a call waits for
// its turns; an unbounded number would only turn overload into deadline
// failures. Thread-safe.
class AdmissionGate {
 public:
  // An admitted call's place; leaving it (destroying the Ticket) frees it.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class AdmissionGate;
    explicit Ticket(AdmissionGate* gate) : gate_(gate) {}
    AdmissionGate* gate_;
  };

  // `workers` at least 1, `max_queue` at least 0 (smaller values count as
  // those).
  AdmissionGate(int workers, int max_queue);

  // A place for a call, or ResourceExhausted when every place is taken.
  tts::Result<Ticket> Enter();

  // Calls admitted now, and how many may be; for logs and tests.
  int admitted() const;
  int capacity() const { return workers_ + max_queue_; }

 private:
  void Leave();

  const int workers_;
  const int max_queue_;
  mutable std::mutex mu_;
  int admitted_ = 0;  // guarded by mu_
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_CORE_ADMISSION_H_
