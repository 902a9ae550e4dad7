/*
 * A thread-local record ties the handler's thread to its call while a ServingScope lives, so
 * WhenCallDone finds that call's hook list; a counter under a mutex caps the detached handler
 * threads and lets the destructor wait until it is zero.
 */
#include "llm/tts_grpc/call_threads.h"

#include <system_error>
#include <thread>
#include <utility>

namespace tts_grpc {
namespace {

struct CallBeingServed {
  const grpc::ServerContextBase* ctx;
  DoneHooks* hooks;
};
thread_local CallBeingServed being_served{nullptr, nullptr};

}  // namespace

bool WhenCallDone(const grpc::ServerContextBase& ctx, std::function<void()> done) {
  if (being_served.ctx != &ctx || !done) return false;
  being_served.hooks->push_back(std::move(done));
  return true;
}

ServingScope::ServingScope(const grpc::ServerContextBase& ctx, DoneHooks& hooks) { being_served = {&ctx, &hooks}; }

// Clears the record instead of restoring an earlier one, so scopes on one thread must not nest.
ServingScope::~ServingScope() { being_served = {nullptr, nullptr}; }

void RunAll(DoneHooks& hooks) {
  for (auto& hook : hooks) hook();
  hooks.clear();
}

CallThreads::~CallThreads() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

bool CallThreads::Start(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_ >= kMaxCallThreads) return false;
    ++running_;
  }
  // The slot is counted before the thread exists; a failed start must give it back, or the
  // destructor would wait forever.
  try {
    std::thread([this, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // its captures go while the service still exists
      std::lock_guard<std::mutex> lock(mu_);
      if (--running_ == 0) idle_.notify_all();  // under the lock: the service may go next
    }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(mu_);
    if (--running_ == 0) idle_.notify_all();
    return false;
  }
}

}  // namespace tts_grpc
