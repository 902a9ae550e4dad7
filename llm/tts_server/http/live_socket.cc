#include "llm/tts_server/http/live_socket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "llm/base/format.h"
#include "llm/tts_server/audio/audio_encoder.h"
#include "llm/tts_server/audio/audio_frames.h"
#include "llm/tts_server/core/live_call.h"
#include "llm/tts_server/http/clock_timer.h"
#include "llm/tts_server/http/live_messages.h"
#include "llm/tts_server/http/phone_marks.h"
#include "llm/tts_server/http/phone_messages.h"
#include "llm/tts_server/synthesis/voice_catalog.h"

namespace tts_server::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using ErrorCode = boost::system::error_code;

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
  bool audio = false;  // binary audio, or a phone's media message
  bool frame = false;  // one frame: never joined with the next
  double seconds = 0;  // of audio, for the buffer's bound
  bool last = false;   // the end or the error: the close follows
  // A phone's mark after word `mark` (its audio all sent with it).
  std::optional<size_t> mark;
  // A phone's end, written as the marks echoed by then have it.
  bool phone_end = false;
};

OutMessage AudioMessage(std::string bytes, double seconds) {
  OutMessage out;
  out.bytes = std::move(bytes);
  out.binary = true;
  out.audio = true;
  out.seconds = seconds;
  return out;
}

OutMessage TextMessage(std::string json, bool last) {
  OutMessage out;
  out.bytes = std::move(json);
  out.last = last;
  return out;
}

class Session final : public LiveSocket, public std::enable_shared_from_this<Session> {
 public:
  Session(beast::tcp_stream&& stream, const UpgradeRequest& upgrade, std::string protocol, Caller caller,
          SpeechCore& core, const LiveSocketLimits& limits, LiveSocketHooks hooks, LiveDialect dialect)
      : dialect_(dialect),
        path_(dialect == LiveDialect::kPhone ? kPhonePath : kLivePath),
        ws_(std::move(stream)),
        executor_(ws_.get_executor()),
        write_timer_(core.clock(), executor_),
        start_timer_(core.clock(), executor_),
        away_timer_(core.clock(), executor_),
        aside_timer_(core.clock(), executor_),
        drain_timer_(core.clock(), executor_),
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
    away_timer_.ArmAfter(kCloseLinger, [self = shared_from_this()] { self->Shutdown(); });
    // A call in progress ends at once, and its end then leads to the
    // close; a session without a call closes now.
    if (phase_ == Phase::kAwaitStart) {
      start_timer_.Cancel();
      CloseHandshake();
    } else if (phase_ == Phase::kInCall) {
      StopCall(CutOff());
    } else if (phase_ == Phase::kDraining) {
      QueuePhoneEnd();
    }
  }

  void Close() override {
    if (phase_ == Phase::kClosed) return;
    const bool in_call = phase_ == Phase::kInCall;
    phase_ = Phase::kClosed;
    write_timer_.Cancel();
    start_timer_.Cancel();
    away_timer_.Cancel();
    aside_timer_.Cancel();
    drain_timer_.Cancel();
    ErrorCode ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    // The call ends as one whose client went away, and is recorded so.
    if (in_call) {
      live_->Stop(ClientGone());
      EndCall(live_->Take().result);
    }
  }

 private:
  // kDraining: a phone call has ended well and sent all its audio; its end
  // waits for the platform to echo the last mark (what the caller heard),
  // reading on for marks and a clear. kLast: the last message is on its
  // way (a refusal, or the call's end).
  enum class Phase { kHandshake, kAwaitStart, kInCall, kDraining, kLast, kClosing, kClosed };

  bool phone() const { return dialect_ == LiveDialect::kPhone; }

  // The door's stop ending a call in progress: told apart by identity from
  // the core's refusal of a call once stopping, which has the same words.
  static const tts::Error& CutOff() {
    static const tts::Error kCutOff = ServiceStopping();
    return kCutOff;
  }

  // Everything below runs on the io thread.

  void OnAccepted(const ErrorCode& ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return Shutdown();
    upgrade_ = UpgradeRequest();
    phase_ = Phase::kAwaitStart;
    start_timer_.ArmAfter(limits_.start_timeout, [self = shared_from_this()] {
      if (self->phase_ != Phase::kAwaitStart) return;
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
    if (reading_ || stop_reading_ ||
        (phase_ != Phase::kAwaitStart && phase_ != Phase::kInCall && phase_ != Phase::kDraining)) {
      return;
    }
    if (BufferFull() &&
        (read_while_full_ >= limits_.max_messages_while_full || bytes_while_full_ >= limits_.max_bytes_while_full)) {
      return;  // OnWritten reads on once there is room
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
    if (BufferFull()) bytes_while_full_ += n;
    if (!ws_.is_message_done()) return ReadMore();
    std::string message = std::move(message_);
    message_.clear();
    if (BufferFull()) ++read_while_full_;
    OnMessage(message);
  }

  // Each message goes to the call as it comes: what it holds is the call's
  // text, bounded by the core; the next is read once it is handed on.
  void OnMessage(const std::string& text) {
    std::variant<LiveMessage, ApiError, Handled> parsed = phone() ? ParsePhone(text) : ParseLive(text);
    if (auto* error = std::get_if<ApiError>(&parsed)) return Refuse(*error);
    if (std::holds_alternative<Handled>(parsed)) return ReadMore();
    LiveMessage& message = std::get<LiveMessage>(parsed);
    if (phase_ == Phase::kDraining) return ReadMore();  // the call is over: only the platform's events count
    if (phase_ == Phase::kAwaitStart) {
      if (message.type != LiveMessage::Type::kStart) {
        return Refuse(ErrorForStatus(tts::Error::Status(tts::StatusCode::kInvalidArgument,
                                                        "the first message of a live call must be its start")));
      }
      return BeginCall(std::move(message));
    }
    if (message.type == LiveMessage::Type::kCancel) {
      cancelled_ = true;
      stopped_ = true;
      stop_reading_ = true;
    }
    live_->Event(ToLiveEvent(std::move(message)));
    Pump();
    ReadMore();
  }

  // A message acted on as it was parsed.
  struct Handled {};

  static std::variant<LiveMessage, ApiError, Handled> ParseLive(const std::string& text) {
    std::variant<LiveMessage, ApiError> parsed = ParseLiveMessage(text);
    if (auto* error = std::get_if<ApiError>(&parsed)) return *error;
    return std::move(std::get<LiveMessage>(parsed));
  }

  // A phone socket's message: the platform's events are acted on here; the
  // live call's messages are returned.
  std::variant<LiveMessage, ApiError, Handled> ParsePhone(const std::string& text) {
    std::string later_sid;  // a second start's streamSid changes nothing
    std::variant<PhoneMessage, ApiError> parsed =
        ParsePhoneMessage(text, phase_ == Phase::kAwaitStart ? stream_sid_ : later_sid);
    if (auto* error = std::get_if<ApiError>(&parsed)) return *error;
    PhoneMessage& message = std::get<PhoneMessage>(parsed);
    if (message.kind == PhoneMessage::Kind::kLive) return std::move(message.live);
    if (message.kind == PhoneMessage::Kind::kMark) {
      OnMark(message.mark);
    } else if (message.kind == PhoneMessage::Kind::kClear) {
      Clear();
    }
    return Handled{};
  }

  // The platform played up to a mark (which count: PhoneMarks::Echoed).
  void OnMark(const std::string& name) {
    if (marks_.Echoed(name) && phase_ == Phase::kDraining && marks_.HeardAll()) QueuePhoneEnd();
  }

  // The caller spoke: what is queued never goes, synthesis stops, the end
  // says what was heard.
  void Clear() {
    if (phase_ != Phase::kInCall && phase_ != Phase::kDraining) return;
    cleared_ = true;
    out_.clear();
    marks_.DropPending();
    pending_seconds_ = 0;
    if (phase_ == Phase::kDraining) return QueuePhoneEnd();
    cancelled_ = true;
    stopped_ = true;
    stop_reading_ = true;
    LiveEvent cancel;
    cancel.kind = LiveEvent::Kind::kCancel;
    live_->Event(std::move(cancel));
    Pump();
  }

  // The end of a phone call that has ended, after what is on its way.
  void QueuePhoneEnd() {
    if (phase_ != Phase::kDraining) return;
    drain_timer_.Cancel();
    phase_ = Phase::kLast;
    stop_reading_ = true;
    OutMessage end = TextMessage("", /*last=*/true);
    end.phone_end = true;
    out_.push_back(std::move(end));
    WriteMore();
  }

  std::string ErrorMessage(const ApiError& error) const {
    return phone() ? PhoneErrorMessage(stream_sid_, error) : LiveErrorMessage(error);
  }

  // A client message the session cannot take: before the call, its answer;
  // during it, the call ends with it after the messages before it; once a
  // phone call has ended, its end goes now.
  void Refuse(const ApiError& error) {
    stop_reading_ = true;
    if (phase_ == Phase::kDraining) return QueuePhoneEnd();
    if (phase_ == Phase::kAwaitStart) return RefuseStart(error, /*record=*/true);
    if (!refusal_) refusal_ = error;
    StopCall(tts::Error::Status(tts::StatusCode::kInvalidArgument, error.message));
  }

  // Answers `error` and closes, before any call; a refused start is
  // recorded as the speech endpoint records a refused body.
  void RefuseStart(const ApiError& error, bool record, const std::string& voice = "") {
    start_timer_.Cancel();
    stop_reading_ = true;
    phase_ = Phase::kLast;
    if (record) {
      core_.Begin(Door::kHttp, path_, voice, 0)
          ->End(tts::Error::Status(CodeForStatus(error.status), error.message), error.status, "-");
    }
    hooks_.answered(error.status);
    out_.push_back(TextMessage(ErrorMessage(error), true));
    WriteMore();
  }

  void BeginCall(LiveMessage start) {
    start_timer_.Cancel();
    if (start.start.voice_asked.size() > limits_.longest_voice) {
      return RefuseStart(ApiError{.status = 400,
                                  .message = "\"voice\" is longer than any voice's name (" +
                                             std::to_string(limits_.longest_voice) + " bytes at most)",
                                  .param = "voice",
                                  .code = "invalid_value"},
                         /*record=*/true);
    }
    // The voice is checked first so that its error can name the field.
    const std::string voice = start.start.request.voice;
    if (tts::Result<int> rate = VoiceSampleRate(voice); !rate.ok()) {
      return RefuseStart(
          ApiError{.status = 400, .message = rate.error().text(), .param = "voice", .code = "invalid_value"},
          /*record=*/true, voice);
    }
    format_ = start.start.format;
    output_rate_ = start.start.sample_rate;
    if (start.frame_ms > 0) {
      // The start's parse accepted the shape.
      tts::Result<FrameShape> shape = LiveFrameShape(format_, output_rate_, start.frame_ms);
      if (!shape.ok()) {
        return RefuseStart(
            ApiError{.status = 400, .message = shape.error().reason(), .param = "frame_ms", .code = "invalid_value"},
            /*record=*/true, voice);
      }
      frame_seconds_ = start.frame_ms / 1000.0;
      bytes_per_second_ = EncodedSampleRate(format_, output_rate_) * shape->silence.size();
      frames_.emplace(std::move(*shape));
    }
    std::unique_ptr<SpeechCore::Call> call = core_.Begin(Door::kHttp, path_, voice, 0);
    tts::Result<std::shared_ptr<LiveCall>> live = LiveCall::Open(call, caller_, [weak = weak_from_this()] {
      if (std::shared_ptr<Session> self = weak.lock()) self->PostPump();
    });
    if (!live.ok()) {
      const ApiError answer = ErrorForStatus(live.error());
      call->End(live.error(), answer.status, std::string(FormatName(format_)));
      return RefuseStart(answer, /*record=*/false);
    }
    live_ = std::move(live).value();
    phase_ = Phase::kInCall;
    live_->Event(ToLiveEvent(std::move(start)));
    Pump();
    ReadMore();
  }

  // The call may have more: its readiness, from any thread.
  void PostPump() {
    if (pump_posted_.exchange(true)) return;
    asio::post(executor_, [self = shared_from_this()] {
      self->pump_posted_ = false;
      self->Pump();
    });
  }

  bool BufferFull() const { return pending_seconds_ + in_flight_seconds_ >= limits_.buffer_seconds; }

  // Ends the call now with `why` (what is on its way still goes).
  void StopCall(const tts::Error& why) {
    if (phase_ != Phase::kInCall) return;
    stopped_ = true;
    live_->Stop(why);
    Pump();
  }

  // Takes what the call has, while the audio waiting to be written is
  // under its bound, and writes it. A client that takes nothing for a while
  // gives its place to others; with no room aside, its call ends.
  void Pump() {
    if (phase_ != Phase::kInCall) return;
    for (;;) {
      // A stopped call's Take gives its end, whatever waits.
      if (BufferFull() && !stopped_) {
        if (!aside_armed_) ArmAside();
        break;
      }
      LiveOutput out = live_->Take();
      if (cleared_) {
        // Nothing of the call's goes after a clear but its end.
        out.marks.clear();
        out.marks_after.clear();
        out.words.clear();
        out.audio.clear();
      }
      QueueSsmlMarks(out.marks);
      for (const WordTiming& word : out.words) {
        if (!phone()) {
          out_.push_back(TextMessage(LiveWordMessage(word), false));
          continue;
        }
        // Its mark follows the frame that holds its last sample.
        marks_.AddWord(EncodedBytes(word.audio_end), word.text_end);
      }
      if (!out.audio.empty()) {
        if (tts::Error err = Encode(out.sample_rate, out.audio)) {
          if (out.ended) return EndCall(err);
          return StopCall(err);
        }
      }
      QueueSsmlMarks(out.marks_after);
      if (out.ended) return EndCall(out.result);
      if (out.audio.empty() && out.words.empty() && out.marks.empty() && out.marks_after.empty()) break;
    }
    WriteMore();
  }

  tts::Error Encode(int sample_rate, const std::vector<float>& samples) {
    if (!encoder_) {
      tts::Result<std::unique_ptr<AudioEncoder>> encoder = MakeAudioEncoder(format_, sample_rate, output_rate_);
      if (!encoder.ok()) return InternalUnlessStatus(encoder.error());
      encoder_ = std::move(*encoder);
      sample_rate_ = sample_rate;
    }
    std::string bytes;
    if (tts::Error err = encoder_->Encode(samples, bytes)) return InternalUnlessStatus(err);
    if (bytes.empty()) return tts::Error();
    QueueAudio(std::move(bytes), static_cast<double>(samples.size()) / sample_rate_);
    return tts::Error();
  }

  // Encoded audio to write: as one message, or as frames, each a message
  // of its own followed by the marks now due.
  void QueueAudio(std::string bytes, double seconds) {
    if (!frames_) {
      out_.push_back(AudioMessage(std::move(bytes), seconds));
      pending_seconds_ += seconds;
      return;
    }
    std::vector<std::string> frames;
    frames_->Add(bytes, frames);
    for (std::string& frame : frames) QueueFrame(std::move(frame));
  }

  void QueueFrame(std::string frame) {
    OutMessage out =
        phone() ? TextMessage(PhoneMediaMessage(stream_sid_, frame), false) : AudioMessage(std::move(frame), 0);
    out.audio = true;
    out.frame = true;
    out.seconds = frame_seconds_;
    out_.push_back(std::move(out));
    pending_seconds_ += frame_seconds_;
    framed_bytes_ += frames_->shape().frame_bytes;
    QueueMarks(framed_bytes_);
  }

  // The bytes of encoded audio the first `seconds` of it take.
  size_t EncodedBytes(double seconds) const {
    return static_cast<size_t>(std::max(0.0, std::round(seconds * bytes_per_second_)));
  }

  // The marks of the words whose audio ends within the first `bytes`, and
  // of SSML whose audio after them begins there.
  void QueueMarks(size_t bytes) {
    for (PhoneMarks::Due& mark : marks_.TakeDue(bytes)) {
      if (!mark.word) {
        out_.push_back(TextMessage(PhoneMarkMessage(stream_sid_, mark.ssml_name), false));
        continue;
      }
      OutMessage out = TextMessage(PhoneMarkMessage(stream_sid_, *mark.word), false);
      out.mark = mark.word;
      out_.push_back(std::move(out));
    }
  }

  // SSML's marks: on the live socket as they come, on the phone socket
  // once the frames before them are queued, as the platform's marks.
  void QueueSsmlMarks(const std::vector<std::pair<std::string, double>>& marks) {
    for (const auto& [name, audio_start] : marks) {
      if (!phone()) {
        out_.push_back(TextMessage(LiveMarkMessage(name, audio_start), false));
        continue;
      }
      marks_.AddSsmlMark(name, EncodedBytes(audio_start));
    }
  }

  void ArmAside() {
    aside_armed_ = true;
    const auto since = core_.clock().Now();
    const auto after = core_.config().step_aside_after;
    if (after.count() <= 0) return;
    aside_timer_.ArmAfter(after, [self = shared_from_this(), since] {
      if (self->phase_ != Phase::kInCall || !self->aside_armed_) return;
      if (tts::Error err = self->live_->StepAsideAfterWaiting(self->core_.clock().Now() - since)) {
        self->StopCall(err);
      }
    });
  }

  // The call is over with `result`: its last message (the end, or the
  // error) follows what is on its way, and the close follows that.
  void EndCall(tts::Error result) {
    const bool gone = phase_ == Phase::kClosed;
    if (!gone) phase_ = Phase::kLast;
    aside_timer_.Cancel();
    aside_armed_ = false;
    // A cancel, the client's or the stop's, still ends with the end.
    bool cancelled = (result.code() == tts::StatusCode::kCanceled && cancelled_ && !result.Is(ClientGone())) ||
                     (result.Is(CutOff()) && !gone);
    const bool refused = result.code() == tts::StatusCode::kInvalidArgument && refusal_.has_value();
    std::string tail;
    if ((!result || cancelled) && encoder_ && !gone && !cleared_) {
      if (tts::Error finish = encoder_->Finish(tail)) {
        result = InternalUnlessStatus(finish);
        cancelled = false;
        tail.clear();
      }
    }
    std::string last;
    int status = 200;
    const bool ended_well = !result || cancelled;
    if (ended_well) {
      // A phone's end is written when it leaves (QueuePhoneEnd).
      if (!phone()) last = LiveEndMessage(live_->spoken_text_end(), live_->audio_seconds());
      audio_seconds_ = live_->audio_seconds();
    } else if (refused) {
      status = refusal_->status;
      last = ErrorMessage(*refusal_);
    } else if (!result.Is(ClientGone())) {
      const ApiError answer = ErrorForStatus(result);
      status = answer.status;
      last = ErrorMessage(answer);
    }
    // Recorded before the last message leaves, so that a client that has
    // it finds the call in the metrics.
    live_->End(result, status, std::string(FormatName(format_)));
    hooks_.answered(status);
    if (gone) return;
    if (last.empty() && !(phone() && ended_well)) return Shutdown();
    if (!tail.empty()) QueueAudio(std::move(tail), 0);
    if (frames_ && !cleared_) {
      if (std::string frame = frames_->Finish(); !frame.empty()) QueueFrame(std::move(frame));
      // A call that ended well has all its words' audio, whatever the
      // resampler rounded; a cut one only those its frames hold.
      QueueMarks(!result ? std::numeric_limits<size_t>::max() : framed_bytes_);
    }
    if (!phone() || !last.empty()) {
      out_.push_back(TextMessage(std::move(last), true));
      return WriteMore();
    }
    // The phone's end: once its marks have come back, or at once after a
    // clear, a cancel or the stop, or when none are to come.
    phase_ = Phase::kDraining;
    if (result || cleared_ || marks_.HeardAll() || going_away_) return QueuePhoneEnd();
    // A platform that never echoes holds the socket no longer than it
    // takes to play all the audio, and the linger.
    drain_timer_.ArmAfter(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(audio_seconds_)) +
            kCloseLinger,
        [self = shared_from_this()] { self->QueuePhoneEnd(); });
    WriteMore();
    ReadMore();
  }

  // Writes what is waiting: consecutive audio as one binary message, but
  // for frames, each its own.
  void WriteMore() {
    if (phase_ == Phase::kClosed || phase_ == Phase::kClosing || writing_ || out_.empty()) return;
    OutMessage next = std::move(out_.front());
    out_.pop_front();
    if (next.mark) marks_.Sent(*next.mark);
    if (next.phone_end) {
      next.bytes = PhoneEndMessage(stream_sid_, marks_.heard_text_end(), marks_.sent_text_end(), audio_seconds_);
    }
    while (next.binary && !next.frame && !out_.empty() && out_.front().binary && !out_.front().frame) {
      next.bytes += out_.front().bytes;
      next.seconds += out_.front().seconds;
      out_.pop_front();
    }
    pending_seconds_ = std::max(0.0, pending_seconds_ - next.seconds);
    in_flight_seconds_ += next.seconds;
    writing_ = true;
    written_ = std::move(next);
    ws_.binary(written_.binary);
    // A client that reads nothing: cut off.
    write_timer_.ArmAfter(limits_.write_timeout, [self = shared_from_this()] { self->Shutdown(); });
    ws_.async_write(asio::buffer(written_.bytes),
                    [self = shared_from_this()](const ErrorCode& ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(const ErrorCode& ec) {
    writing_ = false;
    write_timer_.Cancel();
    in_flight_seconds_ = std::max(0.0, in_flight_seconds_ - written_.seconds);
    if (phase_ == Phase::kClosed) return;
    if (ec) return Shutdown();
    if (written_.last) return CloseHandshake();
    if (phase_ == Phase::kInCall || phase_ == Phase::kDraining) {
      if (phase_ == Phase::kInCall && written_.audio) live_->ClientTookAudio();
      if (!BufferFull()) {
        aside_armed_ = false;
        aside_timer_.Cancel();
        read_while_full_ = 0;
        bytes_while_full_ = 0;
        ReadMore();
      }
      if (phase_ == Phase::kInCall) return Pump();  // writes too
    }
    WriteMore();
  }

  // The normal close: a close message, the client's answer, then the
  // connection's end, all within kCloseLinger (or write_timeout if shorter).
  void CloseHandshake() {
    phase_ = Phase::kClosing;
    stop_reading_ = true;
    write_timer_.ArmAfter(std::min<std::chrono::milliseconds>(limits_.write_timeout, kCloseLinger),
                          [self = shared_from_this()] { self->Shutdown(); });
    ws_.async_close(going_away_ ? websocket::close_code::going_away : websocket::close_code::normal,
                    [self = shared_from_this()](const ErrorCode&) { self->Shutdown(); });
  }

  // The session is over: the connection goes, and the door hears of it.
  void Shutdown() {
    if (phase_ == Phase::kClosed) return;
    Close();
    hooks_.closed();
  }

  const LiveDialect dialect_;
  const char* const path_;  // for the records
  websocket::stream<beast::tcp_stream> ws_;
  const asio::any_io_executor executor_;
  ClockTimer write_timer_;
  ClockTimer start_timer_;
  ClockTimer away_timer_;
  ClockTimer aside_timer_;
  ClockTimer drain_timer_;
  UpgradeRequest upgrade_;  // until the upgrade is answered
  const std::string protocol_;
  const Caller caller_;
  SpeechCore& core_;
  const LiveSocketLimits limits_;
  const LiveSocketHooks hooks_;
  std::atomic<bool> pump_posted_{false};  // any thread

  // The io thread's.
  Phase phase_ = Phase::kHandshake;
  bool going_away_ = false;  // the service is stopping: the close says 1001
  bool reading_ = false;
  bool stop_reading_ = false;
  bool writing_ = false;
  bool cancelled_ = false;    // the client sent its cancel
  bool stopped_ = false;      // the call was told to end: its end is taken at once
  bool aside_armed_ = false;  // the audio waiting is at its bound: aside_timer_ runs
  // Read while the audio waiting is at its bound (see LiveSocketLimits).
  int read_while_full_ = 0;
  size_t bytes_while_full_ = 0;
  std::optional<ApiError> refusal_;
  std::array<char, kReadSize> chunk_{};
  std::string message_;  // the message being read
  OutMessage written_;   // the message being written
  AudioFormat format_ = AudioFormat::kPcm;
  int output_rate_ = 0;             // the start's sample_rate; 0: the format's default
  std::shared_ptr<LiveCall> live_;  // from the start on
  std::unique_ptr<AudioEncoder> encoder_;
  int sample_rate_ = 0;
  std::deque<OutMessage> out_;
  double pending_seconds_ = 0;    // of audio in out_
  double in_flight_seconds_ = 0;  // of audio being written
  double audio_seconds_ = 0;      // the call's, once it has ended well

  // Frames: from a start with frame_ms on, and always on the phone socket.
  std::optional<AudioFrames> frames_;
  double frame_seconds_ = 0;
  double bytes_per_second_ = 0;  // of the encoded audio
  size_t framed_bytes_ = 0;      // in the frames queued so far

  // The phone socket's.
  bool cleared_ = false;
  std::string stream_sid_;
  PhoneMarks marks_;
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
                                              const LiveSocketLimits& limits, LiveSocketHooks hooks,
                                              LiveDialect dialect) {
  auto session = std::make_shared<Session>(std::move(stream), upgrade, std::move(protocol), std::move(caller), core,
                                           limits, std::move(hooks), dialect);
  session->Begin();
  return session;
}

}  // namespace tts_server::http
