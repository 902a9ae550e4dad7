#include "llm/tts_server/http/live_socket.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "llm/base/format.h"
#include "llm/tts_server/http/audio_encoder.h"
#include "llm/tts_server/http/live_messages.h"
#include "llm/tts_server/synthesis/voice_catalog.h"

namespace tts_server::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Bytes asked of the socket per read of a message.
constexpr size_t kReadSize = 8192;
// The closing handshake waits this long at most for the client's close,
// discarding what it still sends (as the door lingers after a refusal).
constexpr std::chrono::milliseconds kCloseLinger(2000);

tts::StatusCode CodeForStatus(int status) {
  switch (status) {
    case 429:
      return tts::StatusCode::kResourceExhausted;
    case 503:
      return tts::StatusCode::kUnavailable;
    case 408:
      return tts::StatusCode::kDeadlineExceeded;
    default:
      return status >= 500 ? tts::StatusCode::kInternal : tts::StatusCode::kInvalidArgument;
  }
}

// A message waiting to be written.
struct OutMessage {
  std::string bytes;
  bool binary = false;
  double seconds = 0;  // of audio, for the buffer's bound
  bool last = false;   // the end or the error: the close follows
};

OutMessage AudioMessage(std::string bytes, double seconds) {
  OutMessage out;
  out.bytes = std::move(bytes);
  out.binary = true;
  out.seconds = seconds;
  return out;
}

OutMessage TextMessage(std::string json, bool last) {
  OutMessage out;
  out.bytes = std::move(json);
  out.last = last;
  return out;
}

class Session final : public LiveSocket,
                      public LiveSource,
                      public SpeechSink,
                      public std::enable_shared_from_this<Session> {
 public:
  Session(beast::tcp_stream&& stream, const UpgradeRequest& upgrade, std::string protocol, Caller caller,
          SpeechCore& core, const LiveSocketLimits& limits, LiveSocketHooks hooks)
      : ws_(std::move(stream)),
        executor_(ws_.get_executor()),
        write_timer_(executor_),
        start_timer_(executor_),
        away_timer_(executor_),
        upgrade_(upgrade),
        protocol_(std::move(protocol)),
        caller_(std::move(caller)),
        core_(core),
        limits_(limits),
        hooks_(std::move(hooks)) {}

  void Begin() {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = limits_.write_timeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.set_option(websocket::stream_base::decorator([protocol = protocol_](websocket::response_type& res) {
      if (!protocol.empty()) res.set(bhttp::field::sec_websocket_protocol, protocol);
      res.set(bhttp::field::server, "tts_server");
    }));
    // The size of a message is bounded as it is read (OnRead), so that the
    // client hears why; the stream's own bound would only close.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    ws_.async_accept(upgrade_, [self = shared_from_this()](const ErrorCode& ec) { self->OnAccepted(ec); });
  }

  void GoAway() override {
    if (going_away_ || phase_ == Phase::kClosed || phase_ == Phase::kClosing) return;
    going_away_ = true;
    if (phase_ == Phase::kHandshake) return Shutdown();
    // Whatever happens, gone within the linger.
    away_timer_.expires_after(kCloseLinger);
    away_timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (!ec) self->Shutdown();
    });
    // A call in progress sees the stop at once, and its end then leads to
    // the close; a session without a call closes now.
    if (phase_ == Phase::kAwaitStart) {
      start_timer_.cancel();
      CloseHandshake();
    }
  }

  void Close() override {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    write_timer_.cancel();
    start_timer_.cancel();
    away_timer_.cancel();
    {
      std::lock_guard<std::mutex> lock(mu_);
      gone_ = true;
    }
    changed_.notify_all();
    ErrorCode ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // LiveSource, on the call's thread.
  tts::Result<LiveEvent> Next(std::chrono::milliseconds wait) override {
    std::unique_lock<std::mutex> lock(mu_);
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (tts::Error err = GoneLockedError()) return err;
      if (cancel_) {
        cancel_taken_ = true;
        LiveEvent cancel;
        cancel.kind = LiveEvent::Kind::kCancel;
        return cancel;
      }
      if (!events_.empty()) {
        LiveEvent event = std::move(events_.front());
        events_.pop_front();
        queued_bytes_ -= event.text.size();
        const bool resume = paused_ && HasRoomLocked();
        paused_ &= !resume;
        lock.unlock();
        if (resume) asio::post(executor_, [self = shared_from_this()] { self->ReadMore(); });
        return event;
      }
      if (refusal_) {
        refusal_taken_ = true;
        return tts::Error::Status(tts::StatusCode::kInvalidArgument, refusal_->message);
      }
      if (wait.count() <= 0 || Clock::now() >= deadline) return LiveEvent{};
      changed_.wait_until(lock, deadline);
    }
  }

  // SpeechSink, on the call's thread.
  tts::Error Start(int sample_rate) override {
    tts::Result<std::unique_ptr<AudioEncoder>> encoder = MakeAudioEncoder(format_, sample_rate);
    if (!encoder.ok()) return InternalUnlessStatus(encoder.error());
    encoder_ = std::move(*encoder);
    sample_rate_ = sample_rate;
    return tts::Error();
  }

  tts::Error Audio(std::vector<float>&& samples) override {
    if (tts::Error err = Ended()) return err;
    std::string bytes;
    if (tts::Error err = encoder_->Encode(samples, bytes)) return InternalUnlessStatus(err);
    const double seconds = static_cast<double>(samples.size()) / sample_rate_;
    bool cancelled = false;
    {
      // A client that takes nothing for a while gives its place to others;
      // with no room aside, its call ends. A cancel ends the wait at once.
      const auto waiting_since = Clock::now();
      std::unique_lock<std::mutex> lock(mu_);
      while (pending_seconds_ + in_flight_seconds_ >= limits_.buffer_seconds && !GoneLocked() && !cancel_) {
        changed_.wait_for(lock, std::chrono::milliseconds(50));
        if (tts::Error err = core_call_->StepAsideAfterWaiting(Clock::now() - waiting_since)) return err;
      }
      if (tts::Error err = GoneLockedError()) return err;
      if (cancel_) {
        // This audio was made before the cancel was seen: it still goes,
        // so that the end's count is what the client got.
        cancel_taken_ = true;
        cancelled = true;
      }
      if (!bytes.empty()) {
        out_.push_back(AudioMessage(std::move(bytes), seconds));
        pending_seconds_ += seconds;
      }
    }
    Notify();
    return cancelled ? ClientCancelled() : tts::Error();
  }

  tts::Error Words(std::vector<WordTiming>&& words) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tts::Error err = GoneLockedError()) return err;
      for (const WordTiming& word : words) out_.push_back(TextMessage(LiveWordMessage(word), false));
    }
    Notify();
    return tts::Error();
  }

  tts::Error Ended() override {
    std::lock_guard<std::mutex> lock(mu_);
    return GoneLockedError();
  }

 private:
  // kLast: an error answered before any call is on its way.
  enum class Phase { kHandshake, kAwaitStart, kInCall, kLast, kClosing, kClosed };

  // On the call's thread: the whole call, then its last message.
  void Run() {
    tts::Error err = core_call_->SpeakLive(caller_, *this, *this);
    bool cancelled = false;
    bool refused = false;
    std::optional<ApiError> refusal;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled = (err.code() == tts::StatusCode::kCanceled && cancel_taken_ && !err.Is(ClientGone())) ||
                  (err.Is(CutOff()) && !gone_);
      refused = err.code() == tts::StatusCode::kInvalidArgument && refusal_taken_;
      refusal = refusal_;
    }
    std::string tail;
    if ((!err || cancelled) && encoder_) {
      if (tts::Error finish = encoder_->Finish(tail)) {
        err = InternalUnlessStatus(finish);
        cancelled = false;
      }
    }
    std::string last;
    int status = 200;
    if (!err || cancelled) {
      last = LiveEndMessage(core_call_->spoken_text_end(), core_call_->audio_seconds());
    } else if (refused && refusal) {
      status = refusal->status;
      last = LiveErrorMessage(*refusal);
    } else if (!err.Is(ClientGone())) {
      const ApiError answer = ErrorForStatus(err);
      status = answer.status;
      last = LiveErrorMessage(answer);
    }
    // Recorded before the last message leaves, so that a client that has
    // it finds the call in the metrics.
    core_call_->End(err, status, std::string(FormatName(format_)));
    hooks_.answered(status);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!tail.empty()) out_.push_back(AudioMessage(std::move(tail), 0));
      if (!last.empty()) out_.push_back(TextMessage(std::move(last), true));
    }
    Notify();
  }

  bool GoneLocked() const { return gone_ || hooks_.cut_off(); }
  // Why the call must end now: its client went, or the service is
  // stopping (the client then still gets its end); no error otherwise.
  tts::Error GoneLockedError() const {
    if (gone_) return ClientGone();
    if (hooks_.cut_off()) return CutOff();
    return tts::Error();
  }
  // The door's stop ending a call in progress: told apart by identity from
  // the core's refusal of a call once stopping, which has the same words.
  static const tts::Error& CutOff() {
    static const tts::Error kCutOff = ServiceStopping();
    return kCutOff;
  }
  bool HasRoomLocked() const {
    return static_cast<int>(events_.size()) < limits_.max_queued_messages && queued_bytes_ < limits_.max_queued_bytes;
  }

  // Has the io thread write what is waiting, once per change it has not seen.
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (notify_posted_) return;
      notify_posted_ = true;
    }
    asio::post(executor_, [self = shared_from_this()] { self->WriteMore(); });
  }

  // The io thread from here on.

  void OnAccepted(const ErrorCode& ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return Shutdown();
    upgrade_ = UpgradeRequest();
    phase_ = Phase::kAwaitStart;
    start_timer_.expires_after(limits_.start_timeout);
    start_timer_.async_wait([self = shared_from_this()](const ErrorCode& wait_ec) {
      if (wait_ec || self->phase_ != Phase::kAwaitStart) return;
      self->RefuseStart(
          ApiError{.status = 408,
                   .message = "no start message came within " +
                              tts::FormatShortest(std::chrono::duration<double>(self->limits_.start_timeout).count()) +
                              " s of the upgrade",
                   .param = "",
                   .code = "timeout"},
          /*record=*/false);
    });
    ReadMore();
  }

  void ReadMore() {
    if (reading_ || stop_reading_ || (phase_ != Phase::kAwaitStart && phase_ != Phase::kInCall)) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!HasRoomLocked()) {
        paused_ = true;
        return;
      }
    }
    reading_ = true;
    ws_.async_read_some(asio::buffer(chunk_),
                        [self = shared_from_this()](const ErrorCode& ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(const ErrorCode& ec, size_t n) {
    reading_ = false;
    if (phase_ == Phase::kClosed || phase_ == Phase::kClosing) return;
    // A close from the client (answered by the stream), a reset, bytes
    // that are not the WebSocket protocol or text that is not UTF-8.
    if (ec) return Shutdown();
    if (phase_ == Phase::kLast) return;
    if (ws_.got_binary()) {
      return Refuse(ApiError{.status = 400,
                             .message = "binary messages are not accepted: every message is JSON text",
                             .param = "",
                             .code = "invalid_message"});
    }
    if (message_.size() + n > limits_.max_message_bytes) {
      return Refuse(ApiError{.status = 413,
                             .message = "a message is larger than " + std::to_string(limits_.max_message_bytes) +
                                        " bytes, the most this service accepts",
                             .param = "",
                             .code = "request_too_large"});
    }
    message_.append(chunk_.data(), n);
    if (!ws_.is_message_done()) return ReadMore();
    std::string message = std::move(message_);
    message_.clear();
    OnMessage(message);
  }

  void OnMessage(const std::string& text) {
    std::variant<LiveMessage, ApiError> parsed = ParseLiveMessage(text);
    if (auto* error = std::get_if<ApiError>(&parsed)) return Refuse(*error);
    LiveMessage& message = std::get<LiveMessage>(parsed);
    if (phase_ == Phase::kAwaitStart) {
      if (message.type != LiveMessage::Type::kStart) {
        return Refuse(ErrorForStatus(tts::Error::Status(tts::StatusCode::kInvalidArgument,
                                                        "the first message of a live call must be its start")));
      }
      return BeginCall(std::move(message.start));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (message.type == LiveMessage::Type::kCancel) {
        cancel_ = true;
        stop_reading_ = true;
      } else {
        queued_bytes_ += message.text.size();
        events_.push_back(ToLiveEvent(std::move(message)));
      }
    }
    changed_.notify_all();
    ReadMore();
  }

  // A client message the session cannot take: before the call, its answer;
  // during it, the call ends with it after the messages before it.
  void Refuse(const ApiError& error) {
    stop_reading_ = true;
    if (phase_ == Phase::kAwaitStart) return RefuseStart(error, /*record=*/true);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!refusal_) refusal_ = error;
    }
    changed_.notify_all();
  }

  // Answers `error` and closes, before any call's thread; a refused start
  // is recorded as the speech endpoint records a refused body.
  void RefuseStart(const ApiError& error, bool record, const std::string& voice = "") {
    start_timer_.cancel();
    stop_reading_ = true;
    phase_ = Phase::kLast;
    if (record) {
      core_.Begin(Door::kHttp, kLivePath, voice, 0)
          ->End(tts::Error::Status(CodeForStatus(error.status), error.message), error.status, "-");
    }
    hooks_.answered(error.status);
    {
      std::lock_guard<std::mutex> lock(mu_);
      out_.push_back(TextMessage(LiveErrorMessage(error), true));
    }
    WriteMore();
  }

  void BeginCall(SpeechCall start) {
    start_timer_.cancel();
    if (start.voice_asked.size() > limits_.longest_voice) {
      return RefuseStart(ApiError{.status = 400,
                                  .message = "\"voice\" is longer than any voice's name (" +
                                             std::to_string(limits_.longest_voice) + " bytes at most)",
                                  .param = "voice",
                                  .code = "invalid_value"},
                         /*record=*/true);
    }
    // The voice is checked first so that its error can name the field.
    if (tts::Result<int> rate = VoiceSampleRate(start.request.voice); !rate.ok()) {
      return RefuseStart(
          ApiError{.status = 400, .message = rate.error().text(), .param = "voice", .code = "invalid_value"},
          /*record=*/true, start.request.voice);
    }
    // The threads of sessions are bounded; a session takes a place only
    // when it has text to speak.
    if (tts::Error busy = hooks_.thread_began()) {
      return RefuseStart(ErrorForStatus(busy), /*record=*/true, start.request.voice);
    }
    phase_ = Phase::kInCall;
    format_ = start.format;
    core_call_ = core_.Begin(Door::kHttp, kLivePath, start.request.voice, 0);
    {
      std::lock_guard<std::mutex> lock(mu_);
      LiveMessage message;
      message.type = LiveMessage::Type::kStart;
      message.start = std::move(start);
      events_.push_back(ToLiveEvent(std::move(message)));
    }
    try {
      std::thread([self = shared_from_this()]() mutable {
        self->Run();
        const std::function<void()> ended = self->hooks_.thread_ended;
        self.reset();
        ended();
      }).detach();
    } catch (const std::system_error& e) {
      hooks_.thread_ended();
      core_call_.reset();  // ends as dropped
      return RefuseStart(
          ApiError{
              .status = 503, .message = "no thread for the call: " + std::string(e.what()), .param = "", .code = ""},
          /*record=*/false);
    }
    ReadMore();
  }

  // Writes what is waiting: consecutive audio as one binary message.
  void WriteMore() {
    if (phase_ == Phase::kClosed || phase_ == Phase::kClosing || writing_) return;
    OutMessage next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      notify_posted_ = false;
      if (out_.empty()) return;
      next = std::move(out_.front());
      out_.pop_front();
      while (next.binary && !out_.empty() && out_.front().binary) {
        next.bytes += out_.front().bytes;
        next.seconds += out_.front().seconds;
        out_.pop_front();
      }
      pending_seconds_ = std::max(0.0, pending_seconds_ - next.seconds);
      in_flight_seconds_ += next.seconds;
    }
    writing_ = true;
    written_ = std::move(next);
    ws_.binary(written_.binary);
    write_timer_.expires_after(limits_.write_timeout);
    write_timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      // A client that reads nothing: cut off.
      if (!ec) self->Shutdown();
    });
    ws_.async_write(asio::buffer(written_.bytes),
                    [self = shared_from_this()](const ErrorCode& ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(const ErrorCode& ec) {
    writing_ = false;
    write_timer_.cancel();
    {
      std::lock_guard<std::mutex> lock(mu_);
      in_flight_seconds_ = std::max(0.0, in_flight_seconds_ - written_.seconds);
    }
    changed_.notify_all();
    if (phase_ == Phase::kClosed) return;
    if (ec) return Shutdown();
    if (written_.last) return CloseHandshake();
    WriteMore();
  }

  // The normal close: a close message, the client's answer, then the
  // connection's end, all within kCloseLinger (or write_timeout if shorter).
  void CloseHandshake() {
    phase_ = Phase::kClosing;
    stop_reading_ = true;
    write_timer_.expires_after(std::min<std::chrono::milliseconds>(limits_.write_timeout, kCloseLinger));
    write_timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (!ec) self->Shutdown();
    });
    ws_.async_close(going_away_ ? websocket::close_code::going_away : websocket::close_code::normal,
                    [self = shared_from_this()](const ErrorCode&) { self->Shutdown(); });
  }

  // The session is over: the connection goes, and the door hears of it.
  void Shutdown() {
    if (phase_ == Phase::kClosed) return;
    Close();
    hooks_.closed();
  }

  websocket::stream<beast::tcp_stream> ws_;
  const asio::any_io_executor executor_;
  asio::steady_timer write_timer_;
  asio::steady_timer start_timer_;
  asio::steady_timer away_timer_;
  UpgradeRequest upgrade_;  // until the upgrade is answered
  const std::string protocol_;
  const Caller caller_;
  SpeechCore& core_;
  const LiveSocketLimits limits_;
  const LiveSocketHooks hooks_;

  // The io thread's.
  Phase phase_ = Phase::kHandshake;
  bool going_away_ = false;  // the service is stopping: the close says 1001
  bool reading_ = false;
  bool stop_reading_ = false;
  bool writing_ = false;
  std::array<char, kReadSize> chunk_{};
  std::string message_;  // the message being read
  OutMessage written_;   // the message being written

  // Set on the io thread before the call's thread starts, then the call's.
  AudioFormat format_ = AudioFormat::kPcm;
  std::unique_ptr<SpeechCore::Call> core_call_;
  std::unique_ptr<AudioEncoder> encoder_;
  int sample_rate_ = 0;

  // Between the two threads.
  std::mutex mu_;
  std::condition_variable changed_;  // events, a refusal, a cancel, room, gone
  std::deque<LiveEvent> events_;     // guarded by mu_
  size_t queued_bytes_ = 0;          // guarded by mu_
  bool paused_ = false;              // guarded by mu_: reading waits for room
  std::optional<ApiError> refusal_;  // guarded by mu_: after events_
  bool refusal_taken_ = false;       // guarded by mu_
  bool cancel_ = false;              // guarded by mu_
  bool cancel_taken_ = false;        // guarded by mu_
  bool gone_ = false;                // guarded by mu_: the connection is closed
  std::deque<OutMessage> out_;       // guarded by mu_
  double pending_seconds_ = 0;       // guarded by mu_
  double in_flight_seconds_ = 0;     // guarded by mu_
  bool notify_posted_ = false;       // guarded by mu_
};

}  // namespace

std::optional<ApiError> CheckUpgrade(const UpgradeRequest& request) {
  if (!websocket::is_upgrade(request)) {
    return ApiError{.status = 426,
                    .message =
                        "this endpoint is a WebSocket: open it with a WebSocket client (a GET with "
                        "\"Connection: Upgrade\" and \"Upgrade: websocket\")",
                    .param = "",
                    .code = "upgrade_required"};
  }
  if (request[bhttp::field::sec_websocket_version] != "13") {
    return ApiError{
        .status = 426, .message = "only WebSocket version 13 is served", .param = "", .code = "upgrade_required"};
  }
  // A key is 16 bytes in base64.
  if (request[bhttp::field::sec_websocket_key].size() != 24) {
    return ApiError{.status = 400,
                    .message = "the upgrade needs a Sec-WebSocket-Key of 16 bytes in base64",
                    .param = "",
                    .code = "bad_request"};
  }
  if (request.has_content_length() || request.chunked()) {
    return ApiError{
        .status = 400, .message = "a WebSocket upgrade carries no body", .param = "", .code = "bad_request"};
  }
  return std::nullopt;
}

std::shared_ptr<LiveSocket> LiveSocket::Start(beast::tcp_stream&& stream, const UpgradeRequest& upgrade,
                                              std::string protocol, Caller caller, SpeechCore& core,
                                              const LiveSocketLimits& limits, LiveSocketHooks hooks) {
  auto session = std::make_shared<Session>(std::move(stream), upgrade, std::move(protocol), std::move(caller), core,
                                           limits, std::move(hooks));
  session->Begin();
  return session;
}

}  // namespace tts_server::http
