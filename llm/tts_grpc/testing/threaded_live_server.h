#ifndef LLM_TTS_GRPC_TESTING_THREADED_LIVE_SERVER_H_
#define LLM_TTS_GRPC_TESTING_THREADED_LIVE_SERVER_H_

// For tests of live clients: a live speech service written as straight-line
// code, each call on a thread of its own that waits as it pleases.

#include <chrono>

#include "llm/base/error.h"
#include "llm/tts_grpc/call_threads.h"
#include "llm/tts_grpc/live_speech_binding.h"

namespace tts_grpc::testing {

// One live call's messages, both ways at once: one thread may wait in Recv
// while another sends.
class LiveStream {
 public:
  virtual ~LiveStream() = default;

  // The call's context (deadline, cancellation, peer). Valid for the call.
  virtual grpc::ServerContextBase& Context() = 0;

  // Takes the client's next message, in order, into `request`, waiting at
  // most `wait` for it: true when one was taken, false when none came in
  // time. tts::EndOfStream() once the client has closed its side (and
  // every message was taken); a status error once the call has ended (see
  // CallEnded). Thread-safe with Send, not with itself.
  virtual tts::Result<bool> Recv(LiveRequest& request, std::chrono::milliseconds wait) = 0;

  // Sends one message; waits until it is handed to the transport. An error
  // once the client has gone, the deadline has passed or the call was
  // cancelled. Thread-safe with Recv, not with itself.
  virtual tts::Error Send(const LiveReply& reply) = 0;
};

// What a test's service does with one call.
class BlockingLiveServer {
 public:
  virtual ~BlockingLiveServer() = default;
  // Serves one call on `stream`; returns no error to end it with status OK,
  // else the error to end it with (StatusFromError). Many at once.
  virtual tts::Error Speak(LiveStream& stream) = 0;
};

// Serves each call with `impl`, on a thread of its own. Borrows `impl`,
// which must outlive it; destroying it waits until the calls' threads have
// left `impl`.
class ThreadedLiveServer final : public LiveSpeechServer {
 public:
  explicit ThreadedLiveServer(BlockingLiveServer& impl) : impl_(impl) {}
  LiveReactor* Speak(grpc::CallbackServerContext* ctx) override;

 private:
  BlockingLiveServer& impl_;
  CallThreads threads_;  // last: the threads leave before the rest goes
};

}  // namespace tts_grpc::testing

#endif  // LLM_TTS_GRPC_TESTING_THREADED_LIVE_SERVER_H_
