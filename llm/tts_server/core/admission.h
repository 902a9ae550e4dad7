#ifndef LLM_TTS_SERVER_CORE_ADMISSION_H_
#define LLM_TTS_SERVER_CORE_ADMISSION_H_

#include <map>
#include <mutex>
#include <string>

#include "llm/base/error.h"

namespace tts_server {

// How many calls the gate admits.
struct AdmissionLimits {
  // One place per synthesis worker (at least 1) and `max_queue` more (at
  // least 0).
  int workers = 1;
  int max_queue = 0;
  // The most calls one connection, and one peer (a client address), may
  // hold at once, stepped aside or not; 0: no such limit.
  int per_connection = 0;
  int per_peer = 0;
};

// Who is asking: the keys the shares are counted by. An empty key is not
// counted (e.g. a unix-socket caller has no address of its own).
struct Caller {
  std::string connection;
  std::string peer;
};

// Bounds the calls in progress: one per synthesis worker and `max_queue`
// more; beyond that a call is turned away at once with ResourceExhausted.
// Every call admitted takes turns at the workers and holds a bounded audio
// buffer, so this bounds the service's memory and how long a call waits for
// its turns; an unbounded number would only turn overload into deadline
// failures.
//
// A call whose client has stopped reading may step aside: its place is
// free for others while it lives on, its audio bounded by its buffer. At
// most as many calls as there are places are aside at once, and they still
// count against their connection's and peer's shares, so no client can
// hold more than its shares of either. Thread-safe.
class AdmissionGate {
 public:
  // An admitted call's place; leaving it (destroying the Ticket) frees it.
  // For one thread at a time.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

    // Frees the place for others and keeps the call's share counted; true
    // when done (or done before), false when as many calls as there are
    // places are aside already: then the place stays taken.
    bool StepAside();
    bool aside() const { return aside_; }

   private:
    friend class AdmissionGate;
    Ticket(AdmissionGate* gate, Caller caller) : gate_(gate), caller_(std::move(caller)) {}
    AdmissionGate* gate_;
    Caller caller_;
    bool aside_ = false;
  };

  explicit AdmissionGate(AdmissionLimits limits);

  // A place for a call of `caller`, or ResourceExhausted when every place
  // is taken or the caller holds its share.
  tts::Result<Ticket> Enter(const Caller& caller = {});

  // Calls holding a place now (not those aside), calls aside, and how many
  // places there are; for logs, metrics and tests.
  int admitted() const;
  int aside() const;
  int capacity() const { return workers_ + max_queue_; }

 private:
  void Leave(const Ticket& ticket);

  const int workers_;
  const int max_queue_;
  const int per_connection_;
  const int per_peer_;
  mutable std::mutex mu_;
  int admitted_ = 0;                          // guarded by mu_
  int aside_ = 0;                             // guarded by mu_
  std::map<std::string, int> by_connection_;  // guarded by mu_; no zero counts
  std::map<std::string, int> by_peer_;        // guarded by mu_; no zero counts
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_CORE_ADMISSION_H_
