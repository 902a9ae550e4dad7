#ifndef LLM_TTS_LIVE_LIVE_SESSION_H_
#define LLM_TTS_LIVE_LIVE_SESSION_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "tts_server/live/v1/live.pb.h"
#include "llm/base/error.h"
#include "llm/tts_live/wake_pipe.h"

namespace tts {

using LiveAudio = ::tts_server::live::v1::LiveAudio;
using LiveEnd = ::tts_server::live::v1::LiveEnd;
using WordTiming = ::tts_server::live::v1::WordTiming;

// Where the replies of a live call go. Called on the thread running
// LiveSession::Run, in the order the service sent them.
class LiveReplies {
 public:
  virtual ~LiveReplies() = default;
  // Takes one piece of audio; its bytes may be moved out. An error cuts the
  // call off, and Run returns that error.
  virtual Error OnAudio(LiveAudio& audio) = 0;
  virtual void OnWord(const WordTiming& word) = 0;
};

// What a live call did.
struct LiveSummary {
  // Every byte sent as text, in order.
  std::string text;
  // Cancel ended the call before the service had spoken all the text.
  bool interrupted = false;
  // The call was cut off before the service sent its end: the cancel could
  // not be sent (the text was already complete) or its end took too long.
  bool cut_off = false;
  // The service's closing message; always there unless interrupted.
  std::optional<LiveEnd> end;
};

// How a live call is made.
struct LiveCallSettings {
  std::string voice;
  double rate = 1.0;
  // Read as it arrives, each read sent at once as one text piece; its end
  // ends the text. Not owned; not closed.
  int input_fd = 0;
  // How long a cancelled call may take to send its end before it is cut off.
  std::chrono::milliseconds cancel_wait{5000};
  // The most bytes one read takes, and so one text piece holds.
  size_t max_piece_bytes = 64 << 10;
};

// One live speech call (live.proto's LiveSpeech.Speak): sends `start`, then
// the input as text pieces while it arrives, then closes its side at the
// input's end; passes the replies on as they come. The call has no
// deadline: it lasts as long as its input (the channel's keepalive notices a
// vanished peer).
class LiveSession {
 public:
  // The session shares `channel`.
  LiveSession(std::shared_ptr<grpc::ChannelInterface> channel, LiveCallSettings settings);
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // Makes the call, on this thread and two of its own (one sends, one
  // bounds a cancel), all ended before it returns. Returns the summary once
  // the call is over with status OK and an end message, or — after Cancel —
  // with status Cancelled (interrupted) or OK. Errors:
  //  - "calling Speak: <status error>" when the call failed before any reply;
  //  - "receiving replies: <status error>" when it failed later;
  //  - "reading standard input: <cause>" when the input failed (the call is
  //    cut off);
  //  - the error of replies.OnAudio;
  //  - "the call ended without its end message" after status OK without one;
  //  - "starting: <cause>" when no pipe or thread could be had.
  // Call once.
  Result<LiveSummary> Run(LiveReplies& replies);

  // Asks for the call to stop at once: sends `cancel` (then closes the
  // sending side) and lets the call go on, for settings.cancel_wait at most,
  // until the service has sent its end. When the sending side is already
  // closed, or the wait passes, cuts the call off instead. Before Run, Run
  // cancels right after `start`. Thread-safe, idempotent, never blocks on
  // the call.
  void Cancel();

 private:
  using LiveRequest = ::tts_server::live::v1::LiveRequest;
  using LiveReply = ::tts_server::live::v1::LiveReply;
  using Call = grpc::ClientReaderWriterInterface<LiveRequest, LiveReply>;

  void SendLoop(Call& call, grpc::ClientContext& context, const WakePipe& wake);
  void BoundCancel(grpc::ClientContext& context);

  const std::shared_ptr<grpc::ChannelInterface> channel_;
  const LiveCallSettings settings_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool cancel_requested_ = false;
  bool half_closed_ = false;  // the sending side is closed (or is closing)
  bool call_over_ = false;    // no reply will come any more
  bool cut_off_ = false;
  grpc::ClientContext* context_ = nullptr;  // while Run runs
  const WakePipe* wake_ = nullptr;          // while Run runs

  // The sending thread's until it is joined.
  std::string text_;
  Error input_error_;
};

}  // namespace tts

#endif  // LLM_TTS_LIVE_LIVE_SESSION_H_
