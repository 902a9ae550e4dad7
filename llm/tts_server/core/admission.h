#ifndef LLM_TTS_SERVER_CORE_ADMISSION_H_
#define LLM_TTS_SERVER_CORE_ADMISSION_H_

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "llm/base/error.h"
#include "llm/tts_server/core/share_counts.h"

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
// A connection may use every free place (a gRPC client multiplexes all its
// calls on one). When every place is taken and a call comes from a
// connection holding fewer calls than the one holding the most by two or
// more, that connection's newest call that has not started (no audio yet)
// is refused in its stead (Ticket::Refused), so one busy connection cannot
// keep a newcomer out.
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
    // places are aside already, or the place went to another call: then
    // nothing changes.
    bool StepAside();
    bool aside() const;

    // The call has started (its client has taken a message): its place is
    // no longer given to another connection's call.
    void Started();

    // While set, `cancel` is called, on the thread of the call that takes
    // this one's place, if that happens: for a call waiting on its client,
    // whose wait it must end. It may be called twice and must be quick.
    // Cleared with nullptr: once that returns, it is neither running nor
    // called again. Thread-safe.
    void WhileWaiting(std::function<void()> cancel);

    // ResourceExhausted once the call's place went to a call of a
    // connection holding fewer (the ticket then holds nothing: the call
    // must end with this error); no error otherwise.
    tts::Error Refused() const;

   private:
    friend class AdmissionGate;
    struct Place;
    Ticket(AdmissionGate* gate, std::shared_ptr<Place> place) : gate_(gate), place_(std::move(place)) {}
    AdmissionGate* gate_;
    std::shared_ptr<Place> place_;
  };

  explicit AdmissionGate(AdmissionLimits limits);

  // A place for a call of `caller`, or ResourceExhausted when every place
  // is taken (and none can be taken from a connection holding more: see
  // above) or the caller holds its share.
  tts::Result<Ticket> Enter(const Caller& caller = {});

  // Calls holding a place now (not those aside), calls aside, and how many
  // places there are; for logs, metrics and tests.
  int admitted() const;
  int aside() const;
  int capacity() const { return workers_ + max_queue_; }

 private:
  void Leave(const Ticket& ticket);
  // Takes the place of the newest call not yet started of the connection
  // holding the most of those holding at least two more than `caller`'s;
  // that call's place, or null. Under mu_.
  std::shared_ptr<Ticket::Place> TakePlaceFromTheLargestHolder(const Caller& caller);
  // Counts a call of `caller` in (+1) or out (-1) of the shares. Under mu_.
  void CountShares(const Caller& caller, int step);

  const int workers_;
  const int max_queue_;
  const int per_connection_;
  const int per_peer_;
  mutable std::mutex mu_;
  int admitted_ = 0;  // guarded by mu_
  int aside_ = 0;     // guarded by mu_
  // Every call counted, aside or not, whatever the limits; no zero counts.
  ShareCounts by_connection_;                          // guarded by mu_
  ShareCounts by_peer_;                                // guarded by mu_
  std::list<std::shared_ptr<Ticket::Place>> holding_;  // guarded by mu_; not aside, oldest first
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_CORE_ADMISSION_H_
