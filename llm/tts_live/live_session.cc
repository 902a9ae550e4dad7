/*
 * Runs one live speech call over a bidirectional stream with three threads. The thread in Run
 * reads replies and hands them on, SendLoop turns input into text pieces, and BoundCancel limits
 * how long a cancelled call may linger. The flags under mu_ tie them to Cancel, which may come
 * from another thread. Once reading ends, Run wakes and joins both helpers, and only then takes
 * the sender's text and error and settles the outcome.
 */
#include "llm/tts_live/live_session.h"

#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "llm/tts_grpc/rpc_status.h"
#include "tts_server/live/v1/live.grpc.pb.h"

namespace tts {
namespace {

using GeneratedLiveSpeech = ::tts_server::live::v1::LiveSpeech;

}  // namespace

LiveSession::LiveSession(std::shared_ptr<grpc::ChannelInterface> channel, LiveCallSettings settings)
    : channel_(std::move(channel)), settings_(std::move(settings)) {}

void LiveSession::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancel_requested_) return;
  cancel_requested_ = true;
  // A closed sending side takes no `cancel`: only cutting the call off
  // stops the audio.
  if (context_ != nullptr && half_closed_ && !call_over_) {
    cut_off_ = true;
    context_->TryCancel();
  }
  // The sender may be blocked in select and BoundCancel on the condition variable, so each needs
  // its own wake-up.
  if (wake_ != nullptr) wake_->Notify();
  changed_.notify_all();
}

void LiveSession::SendLoop(Call& call, grpc::ClientContext& context, const WakePipe& wake) {
  LiveRequest start;
  start.mutable_start()->set_voice_model(settings_.voice);
  start.mutable_start()->set_speaking_rate(static_cast<float>(settings_.rate));
  if (!call.Write(start)) return;  // the call is over; the reading side learns why

  const int input = settings_.input_fd;
  auto fail = [&](std::string_view what, int errno_value) {
    input_error_ = Error::New("reading standard input: " + std::string(what) + ErrnoText(errno_value));
    context.TryCancel();
  };
  // select, unlike poll, also waits on a terminal on every system we build for.
  if (input >= FD_SETSIZE || wake.read_fd() >= FD_SETSIZE) return fail("", EBADF);
  // At least one byte: a read of size zero returns 0, which the loop would take for the end of the
  // input.
  std::string buffer(std::max<size_t>(settings_.max_piece_bytes, 1), '\0');
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (call_over_) return;
      if (cancel_requested_) break;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(input, &readable);
    FD_SET(wake.read_fd(), &readable);
    if (select(std::max(input, wake.read_fd()) + 1, &readable, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      return fail("select: ", errno);
    }
    // Emptied so that the next select does not return at once for the same wake-up; the flags are
    // checked again at the top of the loop.
    if (FD_ISSET(wake.read_fd(), &readable)) wake.Drain();
    if (!FD_ISSET(input, &readable)) continue;
    const ssize_t n = read(input, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail("", errno);
    }
    if (n == 0) {
      {
        // Checking for a cancel and marking the side closed happen under one lock. Either this
        // thread sees the request and still sends `cancel`, or Cancel sees half_closed_ and cuts
        // the call off.
        std::lock_guard<std::mutex> lock(mu_);
        if (cancel_requested_) break;
        half_closed_ = true;
      }
      call.WritesDone();  // no more text: the service speaks the rest
      return;
    }
    LiveRequest piece;
    piece.set_text(buffer.data(), static_cast<size_t>(n));
    if (!call.Write(piece)) return;
    // Added only after Write succeeded, so a piece that was refused does not count as sent text.
    text_.append(buffer.data(), static_cast<size_t>(n));
  }
  LiveRequest cancel;
  cancel.set_cancel(true);
  if (call.Write(cancel)) call.WritesDone();
}

// Sleeps until the call ends or a cancel is requested; from then on the call has cancel_wait to
// finish before it is cut off.
void LiveSession::BoundCancel(grpc::ClientContext& context) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return call_over_ || cancel_requested_; });
  if (call_over_) return;
  // Also bounds a `cancel` stuck behind text the service has not taken.
  if (!changed_.wait_for(lock, settings_.cancel_wait, [&] { return call_over_; })) {
    cut_off_ = true;
    context.TryCancel();
  }
}

Result<LiveSummary> LiveSession::Run(LiveReplies& replies) {
  WakePipe wake;
  if (Error err = wake.Open()) return Error::Wrap("starting", err);
  grpc::ClientContext context;
  std::unique_ptr<GeneratedLiveSpeech::Stub> stub = GeneratedLiveSpeech::NewStub(channel_);
  std::unique_ptr<Call> call = stub->Speak(&context);
  {
    // A Cancel that came earlier found both pointers null and left only its flag, which SendLoop
    // reads right after sending `start`.
    std::lock_guard<std::mutex> lock(mu_);
    context_ = &context;
    wake_ = &wake;
  }

  std::thread sender, bounder;
  Error start_error;
  try {
    sender = std::thread(&LiveSession::SendLoop, this, std::ref(*call), std::ref(context), std::cref(wake));
    bounder = std::thread(&LiveSession::BoundCancel, this, std::ref(context));
  } catch (const std::system_error& e) {
    start_error = Error::New(std::string("starting: ") + e.what());
    context.TryCancel();
  }

  LiveSummary summary;
  Error reply_error;
  bool any_reply = false;
  LiveReply reply;
  while (call->Read(&reply)) {
    any_reply = true;
    if (reply_error) continue;  // cut off: what is still in flight goes unread
    switch (reply.kind_case()) {
      case LiveReply::kAudio:
        if (Error err = replies.OnAudio(*reply.mutable_audio())) {
          reply_error = err;
          context.TryCancel();
        }
        break;
      case LiveReply::kWord:
        replies.OnWord(reply.word());
        break;
      case LiveReply::kEnd:
        summary.end = reply.end();
        break;
      case LiveReply::kMark:
        break;  // an SSML text's marks: the captions follow the words

      case LiveReply::KIND_NOT_SET:
        break;  // a kind of a later schema: nothing this client can use
    }
  }

  bool cancel_requested = false;
  {
    // Clearing the pointers under the lock keeps a late Cancel from touching the context and pipe,
    // which are locals of Run.
    std::lock_guard<std::mutex> lock(mu_);
    call_over_ = true;
    context_ = nullptr;
    wake_ = nullptr;
    cancel_requested = cancel_requested_;
    summary.cut_off = cut_off_;
  }
  changed_.notify_all();
  // The input may stay open and silent for good, so without this the join could wait forever in
  // select.
  wake.Notify();
  if (sender.joinable()) sender.join();
  if (bounder.joinable()) bounder.join();
  const grpc::Status status = call->Finish();

  summary.text = std::move(text_);
  // Local errors come first: each also cancelled the context, so the status alone would hide the
  // cause.
  if (start_error) return start_error;
  if (reply_error) return reply_error;
  if (input_error_) return input_error_;
  // With 20 bytes sent and spoken_text_end 8, a cancelled call counts as interrupted; with 20 and
  // status OK it counts as complete, despite the cancel.
  const bool all_spoken =
      status.ok() && summary.end && summary.end->spoken_text_end() >= static_cast<int64_t>(summary.text.size());
  if (cancel_requested && !all_spoken && (status.ok() || status.error_code() == grpc::StatusCode::CANCELLED)) {
    summary.interrupted = true;
    return summary;
  }
  if (!status.ok()) {
    return Error::Wrap(any_reply ? "receiving replies" : "calling Speak", tts_grpc::ErrorFromStatus(status));
  }
  if (!summary.end) return Error::New("the call ended without its end message");
  // A cut-off can lose the race against a call that is just completing; here the end did arrive
  // with status OK.
  summary.cut_off = false;
  return summary;
}

}  // namespace tts
