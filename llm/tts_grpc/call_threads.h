#ifndef LLM_TTS_GRPC_CALL_THREADS_H_
#define LLM_TTS_GRPC_CALL_THREADS_H_

// How the service bindings run their calls: each handler on a thread of its
// own, and hooks that run once a call is over on the wire.

#include <grpcpp/server_context.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace tts_grpc {

// Runs `done` once the call of `ctx` is over on the wire: its answer or its
// last message and status handed to the transport within the client's
// flow control, or the call cancelled or failed. Only from the handler of
// a call served by a binding of this package, on the handler's thread,
// with that call's context; otherwise returns false and never runs `done`.
// `done` runs once, on a library thread, after the handler has returned;
// it must not block.
bool WhenCallDone(const grpc::ServerContextBase& ctx, std::function<void()> done);

// The hooks WhenCallDone adds for one call. The binding's reactor owns it:
// filled on the handler's thread within a ServingScope, run by the reactor's
// OnDone with RunAll.
using DoneHooks = std::vector<std::function<void()>>;

// Marks the call of `ctx` as the one this thread serves, for the scope's
// lifetime: WhenCallDone adds to `hooks` meanwhile.
class ServingScope {
 public:
  ServingScope(const grpc::ServerContextBase& ctx, DoneHooks& hooks);
  ~ServingScope();
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;
};

// Runs and clears `hooks`.
void RunAll(DoneHooks& hooks);

// Runs each call's handler on a thread of its own: the implementation
// blocks (it synthesizes, and waits for each message to go out), and the
// library's callback threads must not. Waits, when destroyed, until every
// such thread has left the service's code. At most kMaxCallThreads run at
// once: a flood of calls cannot spend the process's threads and memory on
// stacks. Thread-safe.
class CallThreads {
 public:
  static constexpr int kMaxCallThreads = 256;

  CallThreads() = default;
  ~CallThreads();
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // Runs `body` on a new thread; false when none can be started, or
  // kMaxCallThreads run already.
  bool Start(std::function<void()> body);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;  // guarded by mu_
};

}  // namespace tts_grpc

#endif  // LLM_TTS_GRPC_CALL_THREADS_H_
