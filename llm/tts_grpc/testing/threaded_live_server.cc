#include "llm/tts_grpc/testing/threaded_live_server.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "llm/tts_grpc/rpc_status.h"
#include "llm/tts_grpc/tts_service.h"

namespace tts_grpc::testing {
namespace {

// Messages read ahead of the handler: enough to keep the reads going while
// it works, few enough that a flood waits in flow control.
constexpr size_t kReadAhead = 8;

// One call: reads run by themselves, a few ahead of Recv; writes are driven
// by the handler's thread, which waits for each. The library deletes the
// call in OnDone, after Finish.
class ThreadedCall final : public LiveReactor, public LiveStream {
 public:
  explicit ThreadedCall(grpc::CallbackServerContext& ctx) : ctx_(ctx) {}

  // The first read; before the handler's thread starts.
  void Begin() { ReadMore(); }

  // Runs the server and finishes the call with its result. The last use of
  // this object on the handler's thread.
  void Serve(BlockingLiveServer& server) {
    const grpc::Status status = StatusFromError(server.Speak(*this));
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
    }
    Finish(std::move(status));
  }

  grpc::ServerContextBase& Context() override { return ctx_; }

  tts::Result<bool> Recv(LiveRequest& request, std::chrono::milliseconds wait) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (!changed_.wait_for(lock, wait, [this] { return !received_.empty() || read_end_ || cancelled_; })) {
      return false;
    }
    if (!received_.empty()) {
      request = std::move(received_.front());
      received_.pop_front();
      lock.unlock();
      ReadMore();
      return true;
    }
    lock.unlock();
    if (tts::Error ended = CallEnded(ctx_)) return ended;
    return tts::EndOfStream();
  }

  tts::Error Send(const LiveReply& reply) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      write_done_ = false;
    }
    StartWrite(&reply);
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return write_done_; });
    if (write_ok_) return tts::Error();
    lock.unlock();
    if (tts::Error ended = CallEnded(ctx_)) return ended;
    return tts::Error::Status(tts::StatusCode::kUnavailable, "grpc: the response stream is closed");
  }

  void OnReadDone(bool ok) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      reading_ = false;
      if (!ok) {
        read_end_ = true;  // the client closed its side, or the call ended
      } else {
        received_.push_back(std::move(incoming_));
        incoming_.Clear();
      }
      changed_.notify_all();
    }
    ReadMore();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard<std::mutex> lock(mu_);
    write_done_ = true;
    write_ok_ = ok;
    changed_.notify_all();
  }

  void OnCancel() override {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    changed_.notify_all();
  }

  void OnDone() override {
    { std::lock_guard<std::mutex> lock(mu_); }  // orders the handler's last steps before the deletion
    delete this;
  }

 private:
  // Starts the next read unless one runs, the reads have ended or enough
  // are waiting. Never under mu_: the library may react at once.
  void ReadMore() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (reading_ || read_end_ || cancelled_ || finished_ || received_.size() >= kReadAhead) return;
      reading_ = true;
    }
    StartRead(&incoming_);
  }

  grpc::CallbackServerContext& ctx_;

  std::mutex mu_;
  std::condition_variable changed_;
  LiveRequest incoming_;              // the read in progress; the library's while reading_
  std::deque<LiveRequest> received_;  // guarded by mu_
  bool reading_ = false;              // guarded by mu_
  bool read_end_ = false;             // guarded by mu_
  bool cancelled_ = false;            // guarded by mu_
  bool finished_ = false;             // guarded by mu_
  bool write_done_ = false;           // guarded by mu_
  bool write_ok_ = false;             // guarded by mu_
};

}  // namespace

LiveReactor* ThreadedLiveServer::Speak(grpc::CallbackServerContext* ctx) {
  auto* call = new ThreadedCall(*ctx);
  call->Begin();
  if (!threads_.Start([this, call] { call->Serve(impl_); })) {
    call->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "grpc: no thread could be started for the call"));
  }
  return call;
}

}  // namespace tts_grpc::testing
