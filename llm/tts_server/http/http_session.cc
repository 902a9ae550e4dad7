/*
 * Drives one HTTP connection as a chain of asynchronous steps: read a header block, screen it,
 * read a JSON body where the route takes one, answer, then either start over on the same socket or
 * drain it and close. Pending socket reads and writes keep the session alive through
 * shared_from_this, and closed_ makes handlers that arrive after Close do nothing. Answers are
 * built in out_, which has one write in flight at a time. Speech audio is pulled by
 * OnSpeechProgress, woken by posts from the synthesis and by the end of each write. A WebSocket
 * upgrade moves the socket out to a live session, and what remains here waits to be told of its
 * end.
 */
#include "llm/tts_server/http/http_session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "llm/tts_server/audio/audio_encoder.h"
#include "llm/tts_server/core/request_check.h"
#include "llm/tts_server/http/live_socket.h"
#include "llm/tts_server/http/speech_api.h"
#include "llm/tts_server/http/speech_stream.h"
#include "llm/tts_server/http/web_assets.h"
#include "llm/tts_server/synthesis/voice_catalog.h"
#include "llm/tts_server/text/front_end.h"

namespace tts_server::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr char kJson[] = "application/json";
// A refused request's unread body is drained for at most this long, and this
// much, before the connection closes: closing with unread bytes would have
// the system reset the connection and lose the answer.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;
// Bytes asked of the socket per header read.
constexpr size_t kHeaderReadSize = 4096;

// The label comes from a fixed set, not from the request's target, so odd paths do not add new
// metric series. A request refused before its route is known, such as one with too many header
// lines, still has kNone and counts as "other".
std::string MetricsRoute(Route route) {
  switch (route) {
    case Route::kSpeech:
      return "/v1/audio/speech";
    case Route::kLive:
      return kLivePath;
    case Route::kPhone:
      return kPhonePath;
    case Route::kVoices:
      return "/v1/audio/voices";
    case Route::kModels:
      return "/v1/models";
    case Route::kHealth:
      return "/healthz";
    case Route::kMetrics:
      return "/metrics";
    case Route::kPage:
      return "page";
    case Route::kNormalize:
      return "/v1/audio/normalize";
    case Route::kLexicon:
      return "/v1/lexicon";
    case Route::kNone:
      break;
  }
  return "other";
}

}  // namespace

// aside_timer_ takes its clock from shared_ and its executor from stream_, so both must be
// declared before it in the class. No read can start here: shared_from_this works only once a
// shared_ptr owns the session.
HttpSession::HttpSession(SessionHost& host, tcp::socket socket, std::string client)
    : host_(host),
      shared_(host.shared()),
      stream_(std::move(socket)),
      client_(std::move(client)),
      aside_timer_(shared_.core.clock(), stream_.get_executor()) {}

// Out of line: the header only names SpeechStream and LiveSocket.
HttpSession::~HttpSession() = default;

// A live session is asked to finish in its own way, and its closed hook later calls Close. Any
// other session is closed at once, even in the middle of an answer.
void HttpSession::GoAway() {
  if (live_ && !closed_) return live_->GoAway();
  Close();
}

void HttpSession::Close() {
  if (closed_) return;
  // Set before the rest, so that a call coming back in, such as from the live session's closed
  // hook, returns at once.
  closed_ = true;
  if (live_) {
    // The socket went to the live session, which closes it.
    live_->Close();
    live_.reset();
  }
  if (speech_) {
    // A call still running is ended with the status the client was already sent, 200, or with 503
    // when no response head has gone out. The last argument is true only where the audio ran to
    // its end, in OnSpeechProgress.
    speech_->End(response_started_ ? 200 : 503, response_started_ ? tts::Error() : ServiceStopping(), false);
    speech_.reset();
  }
  aside_timer_.Cancel();
  ErrorCode ignored;
  // After an upgrade stream_ has been moved from, and in other cases the peer may be gone already;
  // the shutdown's error changes nothing in either case.
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  // Comes last because it may drop the host's reference to this session; no member is touched
  // after it.
  host_.Forget(*this);
}

// Puts the per-request state back to its start. buffer_ is kept, since it may already hold the
// beginning of the next request, and the header parser is made anew because a Beast parser serves
// one message only.
void HttpSession::NextRequest(bool first) {
  if (closed_) return;
  header_.emplace();
  header_->header_limit(static_cast<std::uint32_t>(shared_.options.max_header_bytes));
  // The declared length is the screen's to judge, with its own answer.
  header_->body_limit(std::numeric_limits<std::uint64_t>::max());
  body_.reset();
  lines_ = 0;
  scanned_ = 0;
  line_length_ = 0;
  header_ended_ = false;
  response_started_ = false;
  close_after_ = false;
  header_done_ = false;
  unread_body_ = false;
  route_ = Route::kNone;
  cross_origin_.clear();
  // From here until OnHeader the host may close this session to make room for a newcomer.
  host_.SetWaiting(*this, true);
  if (buffer_.size() > 0) {
    // A pipelined request: its deadline starts now.
    stream_.expires_after(shared_.options.header_timeout);
    header_started_ = true;
    OnHeaderBytes();
    return;
  }
  // On a new connection the header deadline runs from now, so the first byte must not restart it.
  // On a kept connection the idle timeout runs first, and ReadHeader's handler swaps it for the
  // header timeout when the first byte comes.
  header_started_ = first;
  stream_.expires_after(first ? shared_.options.header_timeout : shared_.options.idle_timeout);
  ReadHeader();
}

void HttpSession::ReadHeader() {
  // One byte more than the limit may be buffered, so that OnHeaderBytes can see it exceeded. With
  // a limit of 8192 and 8000 bytes held, room is 193; with 8192 or more held it is 1, never a read
  // of zero bytes. An empty buffer gives 8193, cut to kHeaderReadSize.
  const size_t room = shared_.options.max_header_bytes + 1 - std::min(buffer_.size(), shared_.options.max_header_bytes);
  stream_.async_read_some(buffer_.prepare(std::min(room, kHeaderReadSize)),
                          [self = shared_from_this()](const ErrorCode& ec, size_t n) {
                            // A passed deadline, the client's close and a reset all arrive here as
                            // ec; the connection then closes without an answer.
                            if (ec) return self->Close();
                            self->buffer_.commit(n);
                            if (!self->header_started_) {
                              // The deadline is for the whole header block, from its first byte.
                              self->header_started_ = true;
                              self->stream_.expires_after(self->shared_.options.header_timeout);
                            }
                            self->OnHeaderBytes();
                          });
}

// Goes on from scanned_, so each byte is counted once however the header is split over reads. A
// line feed ends a line and carriage returns are ignored; a blank line ends the header only after
// a non-blank one, so leading blank lines are skipped. "GET / HTTP/1.1", "Host: a" and a blank
// line leave lines_ at 2 and header_ended_ true, and body bytes after that are not looked at.
bool HttpSession::CountLines() {
  const auto data = buffer_.data();
  const char* bytes = static_cast<const char*>(data.data());
  for (; scanned_ < data.size() && !header_ended_; ++scanned_) {
    const char c = bytes[scanned_];
    if (c != '\n') {
      if (c != '\r') ++line_length_;
      continue;
    }
    if (line_length_ == 0 && lines_ > 0) header_ended_ = true;
    if (line_length_ > 0) ++lines_;
    line_length_ = 0;
  }
  // The request line and the header lines.
  return lines_ <= shared_.options.max_header_lines + 1;
}

void HttpSession::OnHeaderBytes() {
  if (closed_) return;
  if (!CountLines())
    return Refuse(431, "the request has more header lines than this service accepts", "headers_too_large");
  ErrorCode ec;
  const size_t used = header_->put(buffer_.data(), ec);
  buffer_.consume(used);
  // scanned_ is an offset into buffer_, whose front has just been removed: with 60 bytes scanned
  // and 40 used it becomes 20. The min keeps the unsigned value from wrapping.
  scanned_ -= std::min(scanned_, used);
  // The parser reports mere incompleteness as an error code, so this case must be tested before
  // the general one that answers 400.
  if (ec == bhttp::error::need_more) {
    // Bounds the bytes the parser has left unconsumed; the parser's own limit is reported through
    // header_limit below.
    if (buffer_.size() > shared_.options.max_header_bytes) {
      return Refuse(431, "the request's header is larger than this service accepts", "headers_too_large");
    }
    return ReadHeader();
  }
  if (ec == bhttp::error::header_limit) {
    return Refuse(431, "the request's header is larger than this service accepts", "headers_too_large");
  }
  if (ec || !header_->is_header_done()) {
    return Refuse(400, "the request is not valid HTTP/1.1", "bad_request");
  }
  OnHeader();
}

// Works out what later steps rely on before it screens: unread_body_ and close_after_ must be set
// by then, since a refusal uses them to decide whether the connection can go on.
void HttpSession::OnHeader() {
  host_.SetWaiting(*this, false);
  header_done_ = true;
  const auto& req = header_->get();
  version_ = req.version();
  // Beast gives the version as major times ten plus minor, so 11 is HTTP/1.1.
  if (version_ != 10 && version_ != 11) {
    // Set by hand because header_done_ is already true and unread_body_ is not yet worked out, so
    // Refuse would not close on its own account.
    close_after_ = true;
    return Refuse(505, "only HTTP/1.0 and HTTP/1.1 are served", "http_version_not_supported");
  }
  // A chunked body has no declared length and so counts as present even if it turns out empty.
  unread_body_ = header_->chunked() || header_->content_length().value_or(0) > 0;
  // HTTP/1.0 connections are closed after one answer even when the client asks to keep them.
  close_after_ = !header_->keep_alive() || version_ == 10 || shared_.core.stopping();
  head_only_ = req.method() == bhttp::verb::head;
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));
  RequestHead head;
  head.method = req.method_string();
  head.path = path;
  auto field = [&](bhttp::field name) -> std::string_view {
    auto it = req.find(name);
    return it == req.end() ? std::string_view() : std::string_view(it->value());
  };
  head.host = field(bhttp::field::host);
  // Origin is left unset when the field is absent, which field() alone could not tell from an
  // empty value.
  if (req.find(bhttp::field::origin) != req.end()) head.origin = field(bhttp::field::origin);
  head.authorization = field(bhttp::field::authorization);
  // The field may be repeated; its lines are joined into one list, so "a" and "b, c" become "a, b,
  // c".
  std::string protocols;
  for (auto [it, end] = req.equal_range(bhttp::field::sec_websocket_protocol); it != end; ++it) {
    if (!protocols.empty()) protocols += ", ";
    protocols += it->value();
  }
  head.websocket_protocols = protocols;
  head.content_type = field(bhttp::field::content_type);
  if (auto length = header_->content_length()) head.content_length = *length;
  head.chunked = header_->chunked();
  head.preflight =
      req.method() == bhttp::verb::options && req.find(bhttp::field::access_control_request_method) != req.end();
  route_ = RouteOf(path, shared_.page_paths);
  const Screened screened = ScreenRequest(head, route_, shared_.rules);
  // Copied out of the header, which is gone by the time a speech or normalize answer is built.
  if (screened.cross_origin && head.origin) cross_origin_ = std::string(*head.origin);
  switch (screened.action) {
    case Screened::Action::kRefuse:
      if (screened.refusal.status == 405) extra_ = {{"Allow", screened.allow}};
      return Refuse(screened.refusal);
    case Screened::Action::kPreflight:
      extra_ = {{"Access-Control-Allow-Methods", screened.allow},
                {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                {"Access-Control-Max-Age", "600"}};
      return Answer(204, "", "", {});
    case Screened::Action::kOptions:
      extra_ = {{"Allow", screened.allow}};
      return Answer(204, "", "", {});
    case Screened::Action::kServe:
      break;
  }
  if (IsWebSocket(route_)) return UpgradeLive(protocols);
  if (!TakesJsonBody(route_)) return Serve();
  // Such a client holds its body back until told to go on. This comes after the screening, so a
  // refused request gets its final status instead of the interim one.
  if (bhttp::token_list(field(bhttp::field::expect)).exists("100-continue") && version_ == 11) {
    out_ = ResponseHead(100, {});
    return Write([](HttpSession& self) { self.ReadBody(); });
  }
  ReadBody();
}

void HttpSession::Serve() {
  // Must be set before Answer, which writes the "Connection: close" field from it.
  close_after_ |= unread_body_;  // a body nobody asked for is not read
  switch (route_) {
    case Route::kHealth: {
      const bool stopping = shared_.core.stopping();
      return Answer(stopping ? 503 : 200, kJson, stopping ? R"({"status":"stopping"})" : R"({"status":"serving"})",
                    "no-store");
    }
    case Route::kMetrics:
      return Answer(200, "text/plain; version=0.0.4; charset=utf-8", shared_.metrics.Render(), "no-store");
    case Route::kModels:
      return Answer(200, kJson, shared_.models_body, "");
    case Route::kVoices:
      return Answer(200, kJson, shared_.voices_body, "");
    case Route::kLexicon: {
      return Answer(200, kJson, LexiconAnswer(shared_.core.CurrentLexicon().get()), "no-store");
    }
    case Route::kPage: {
      // header_ is still held on this path, as only ReadBody and UpgradeLive release it. The query
      // is cut off before comparing, so "/x?y=1" finds the asset "/x"; when no asset matches, the
      // 404 at the end answers.
      const std::string_view path = header_->get().target();
      for (const WebAsset& asset : kWebAssets) {
        if (path.substr(0, path.find('?')) == asset.path) {
          return Answer(200, asset.content_type,
                        std::string_view(reinterpret_cast<const char*>(asset.data), asset.size), "no-cache");
        }
      }
      break;
    }
    case Route::kSpeech:
    case Route::kLive:
    case Route::kPhone:
    case Route::kNormalize:
    case Route::kNone:
      break;
  }
  Refuse(404, "no such endpoint", "not_found");
}

void HttpSession::UpgradeLive(const std::string& protocols) {
  const UpgradeRequest& req = header_->get();
  if (std::optional<ApiError> refusal = CheckUpgrade(req)) {
    if (refusal->status == 426) extra_ = {{"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}};
    return Refuse(*refusal);
  }
  if (buffer_.size() > 0) {
    // Frames before the answer: not a client that waits for it.
    close_after_ = true;
    return Refuse(400, "nothing may follow a WebSocket upgrade before its answer", "bad_request");
  }
  // The deadline set for the header must not run on into the live session, which gets its own
  // timeouts in the limits below.
  stream_.expires_never();
  const LiveSocketLimits limits{.max_message_bytes = shared_.options.max_body_bytes,
                                .max_messages_while_full = 64,
                                .max_bytes_while_full = shared_.options.max_body_bytes,
                                .start_timeout = shared_.options.header_timeout,
                                .write_timeout = shared_.options.write_timeout,
                                .buffer_seconds = shared_.options.buffer_seconds,
                                .longest_voice = shared_.longest_voice};
  ServiceMetrics& metrics = shared_.metrics;
  const LiveDialect dialect = route_ == Route::kPhone ? LiveDialect::kPhone : LiveDialect::kLive;
  const char* const path = dialect == LiveDialect::kPhone ? kPhonePath : kLivePath;
  // The answered hook captures only the metrics and a path, so it does not depend on this session
  // being alive. The closed hook holds a weak pointer, because the session owns live_ and a shared
  // one would make a cycle.
  LiveSocketHooks hooks{
      .answered = [&metrics, path](int status) { metrics.RecordHttpRequest(path, status); },
      .closed =
          [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->Close();
          },
  };
  // The answer names our subprotocol when it was offered; never the key.
  std::string protocol = OffersProtocol(protocols, kLiveProtocol) ? std::string(kLiveProtocol) : "";
  live_ = LiveSocket::Start(std::move(stream_), req, std::move(protocol), Caller{.connection = "", .peer = client_},
                            shared_.core, limits, std::move(hooks), dialect);
  // req refers into header_, so the header is released only after Start has returned.
  header_.reset();
}

// The header parser is turned into a body parser, which keeps the parsed header, and body bytes
// already in buffer_ are used before more are read. The body limit that NextRequest lifted is put
// in force here, which also covers chunked bodies with no declared length.
void HttpSession::ReadBody() {
  body_.emplace(std::move(*header_));
  header_.reset();
  body_->body_limit(shared_.options.max_body_bytes);
  stream_.expires_after(shared_.options.body_timeout);
  bhttp::async_read(stream_, buffer_, *body_, [self = shared_from_this()](const ErrorCode& ec, size_t) {
    if (self->closed_) return;
    if (ec == bhttp::error::body_limit) {
      self->close_after_ = true;
      return self->Refuse(413, "the request body is larger than this service accepts", "request_too_large");
    }
    if (ec) return self->Close();
    // The whole body is in, so a refusal from here on need not close the connection.
    self->unread_body_ = false;
    if (self->route_ == Route::kNormalize) return self->OnNormalizeBody();
    self->OnSpeechBody();
  });
}

// Takes the deadline off, since synthesis has no fixed length and each Write sets its own. The
// parsed call is used after body_ is released, so it must own its text rather than point into the
// body.
void HttpSession::OnSpeechBody() {
  stream_.expires_never();
  std::variant<SpeechCall, ApiError> parsed = ParseSpeechBody(body_->get().body());
  body_.reset();
  // Begins and at once ends a call in the core, so that a refused request is recorded like one
  // that ran. Status 429 is recorded as resource exhausted, any other as an invalid argument.
  auto refuse_call = [&](const ApiError& error, const std::string& voice, size_t text_bytes) {
    // Recorded with what is known of the call.
    shared_.core.Begin(Door::kHttp, kSpeechPath, voice, text_bytes)
        ->End(tts::Error::Status(
                  error.status == 429 ? tts::StatusCode::kResourceExhausted : tts::StatusCode::kInvalidArgument,
                  error.message),
              error.status, "-");
    Refuse(error);
  };
  if (auto* error = std::get_if<ApiError>(&parsed)) return refuse_call(*error, "", 0);
  SpeechCall& call = std::get<SpeechCall>(parsed);
  // Checked before the name is looked up; the overlong name is not passed on, and the call is
  // recorded with an empty voice.
  if (call.voice_asked.size() > shared_.longest_voice) {
    return refuse_call(ApiError{.status = 400,
                                .message = "\"voice\" is longer than any voice's name (" +
                                           std::to_string(shared_.longest_voice) + " bytes at most)",
                                .param = "voice",
                                .code = "invalid_value"},
                       "", call.request.text.size());
  }
  // The voice is checked first so that its error can name the field.
  if (tts::Result<int> rate = VoiceSampleRate(call.request.voice); !rate.ok()) {
    return refuse_call(
        ApiError{.status = 400, .message = rate.error().text(), .param = "voice", .code = "invalid_value"},
        call.request.voice, call.request.text.size());
  }
  call.request.caller = Caller{.connection = "", .peer = client_};
  speech_ =
      std::make_shared<SpeechStream>(shared_.core, std::move(call), shared_.options.buffer_seconds, shared_.cut_off);
  // The pool's word that audio was made: one post at a time.
  speech_posted_ = std::make_shared<std::atomic<bool>>(false);
  // The callback holds the session weakly, as the session owns speech_. While a post is pending,
  // exchange returns true and further calls are dropped; the pending post will pick up their audio
  // too.
  speech_->Open([weak = weak_from_this(), posted = speech_posted_, &ioc = host_.ioc()] {
    if (posted->exchange(true)) return;
    std::shared_ptr<HttpSession> self = weak.lock();
    if (!self) return;
    asio::post(ioc, [self = std::move(self), posted] {
      // Cleared before the audio is taken: audio made during OnSpeechProgress then causes another
      // post, where clearing it afterwards could lose that wake-up.
      posted->store(false);
      self->OnSpeechProgress();
    });
  });
  // Picks up whatever is ready already, be it audio or a failure, without waiting for the
  // callback.
  OnSpeechProgress();
}

void HttpSession::OnNormalizeBody() {
  stream_.expires_never();
  std::variant<NormalizeCall, ApiError> parsed = ParseNormalizeBody(body_->get().body());
  body_.reset();
  if (auto* error = std::get_if<ApiError>(&parsed)) return Refuse(*error);
  const NormalizeCall& call = std::get<NormalizeCall>(parsed);
  // The text is held to what a speech call's would be.
  if (tts::Result<double> checked = CheckRequest(call.input, "", std::nullopt, shared_.core.config().max_text_bytes);
      !checked.ok()) {
    ApiError error = ErrorForStatus(checked.error());
    error.param = "input";
    return Refuse(error);
  }
  // As the core reads a speech call's text.
  // What a call would be given: the same reading and the same lexicon.
  const SpokenText spoken = PrepareText(call.input, call.normalization, shared_.core.CurrentLexicon().get());
  Answer(200, kJson, NormalizeAnswer(spoken, call.input), "no-store");
}

// Times how long the call's buffer stays full because the client reads slowly. If it is still full
// after step_aside_after, the wait is reported and OnSpeechProgress runs, which comes back here
// and arms the timer again. A setting of zero or less turns this off.
void HttpSession::WatchRoom() {
  if (!speech_ || !speech_->full()) {
    aside_timer_.Cancel();
    aside_armed_ = false;
    return;
  }
  const auto after = shared_.core.config().step_aside_after;
  // A timer already running keeps its first start time; arming again at every step would keep
  // pushing it back.
  if (aside_armed_ || after.count() <= 0) return;
  aside_armed_ = true;
  Clock& clock = shared_.core.clock();
  const auto since = clock.Now();
  aside_timer_.ArmAfter(after, [self = shared_from_this(), &clock, since] {
    if (!self->aside_armed_) return;
    self->aside_armed_ = false;
    if (self->closed_ || !self->speech_ || !self->speech_->full()) return;
    // Reports only the time since this arming, so repeated reports do not overlap: with a setting
    // of 2 seconds, two firings in a row report about 2 seconds each.
    self->speech_->WaitedOnClient(clock.Now() - since);
    self->OnSpeechProgress();
  });
}

void HttpSession::Frame(std::string& out, const std::string& bytes) const {
  // A chunk of size zero ends a chunked body, so empty input must add nothing.
  if (bytes.empty()) return;
  if (version_ == 10) {
    out += bytes;
    return;
  }
  out += Chunk(bytes);
}

// Empties extra_, so it is called once per response head, after extra_ and close_after_ have their
// final values. Vary goes with the allowed origin because that value is copied from the request,
// and a cache must not give it to another origin.
HeaderFields HttpSession::CommonFields(std::string_view cache_control) {
  HeaderFields fields;
  if (!cache_control.empty()) fields.emplace_back("Cache-Control", std::string(cache_control));
  if (!cross_origin_.empty()) {
    fields.emplace_back("Access-Control-Allow-Origin", cross_origin_);
    fields.emplace_back("Vary", "Origin");
  }
  for (auto& f : extra_) fields.emplace_back(f.first, f.second);
  extra_.clear();
  if (close_after_) fields.emplace_back("Connection", "close");
  return fields;
}

// Content-Length is the size of the full body even for HEAD, where the body itself is left out; a
// 204 carries no length. The body is copied into out_, so the caller's view need only last for
// this call. The status is counted before the write, whether or not that succeeds.
void HttpSession::Answer(int status, std::string_view content_type, std::string_view body,
                         std::string_view cache_control) {
  auto fields = CommonFields(cache_control);
  if (!content_type.empty()) fields.emplace_back("Content-Type", std::string(content_type));
  if (status != 204) fields.emplace_back("Content-Length", std::to_string(body.size()));
  out_ = ResponseHead(status, fields);
  if (!head_only_) out_.append(body);
  shared_.metrics.RecordHttpRequest(MetricsRoute(route_), status);
  Write([](HttpSession& self) { self.AfterAnswer(); });
}

// A request read in full can be refused and the connection kept, as with a malformed JSON body;
// one refused in its header or with its body unread ends the connection.
void HttpSession::Refuse(const ApiError& error) {
  if (error.status == 401) extra_.emplace_back("WWW-Authenticate", "Bearer");
  // What is left of this request is not read: the connection cannot go on.
  if (unread_body_ || !header_done_) close_after_ = true;
  Answer(error.status, kJson, ErrorBody(error), "no-store");
}

void HttpSession::Refuse(int status, std::string message, std::string code) {
  Refuse(ApiError{.status = status, .message = std::move(message), .param = "", .code = std::move(code)});
}

void HttpSession::AfterAnswer() {
  if (close_after_) return Linger();
  NextRequest(/*first=*/false);
}

// Ends our sending side first, so the client sees the answer complete while we still read. Being
// marked as waiting lets the host close this session early when it needs room.
void HttpSession::Linger() {
  ErrorCode ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  host_.SetWaiting(*this, true);
  // Set once and not renewed in Drain, so it bounds the whole drain and not each read.
  stream_.expires_after(kLinger);
  lingered_ = 0;
  Drain();
}

void HttpSession::Drain() {
  stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](const ErrorCode& ec, size_t n) {
    self->lingered_ += n;
    if (ec || self->lingered_ > kLingerBytes) return self->Close();
    self->Drain();
  });
}

// Sends all of out_, then runs `then` if the write succeeded; a failure or timeout closes the
// session instead. The buffer points into out_, so nothing may change out_ until the handler runs.
// It is cleared before `then`, which may build the next output in it.
template <typename Then>
void HttpSession::Write(Then then) {
  if (closed_) return;
  stream_.expires_after(shared_.options.write_timeout);
  asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this(), then](const ErrorCode& ec, size_t) {
    self->out_.clear();
    if (ec) return self->Close();
    then(*self);
  });
}

// Moves a speech answer forward by one step: after Open, on word of new audio, after each write,
// and when the full-buffer timer fires. The head is held back until audio has started, so that an
// earlier failure can still be answered with its own status.
void HttpSession::OnSpeechProgress() {
  if (closed_ || !speech_) return;
  // out_ belongs to the write in flight, so Take must wait for its end; that write's handler calls
  // back here.
  if (writing_) {
    speech_->Fill();
    return WatchRoom();
  }
  SpeechStream::Progress p = speech_->Take();
  if (!response_started_) {
    if (p.started) {
      response_started_ = true;
      HeaderFields fields = CommonFields("no-store");
      fields.emplace_back("Content-Type", speech_->call().sse ? std::string("text/event-stream")
                                                              : std::string(ContentType(speech_->call().format)));
      // Chunks let the client tell a complete body from a broken one and keep the connection; an
      // HTTP/1.0 body ends with the connection.
      if (version_ == 11) {
        fields.emplace_back("Transfer-Encoding", "chunked");
      } else {
        close_after_ = true;
        fields.emplace_back("Connection", "close");
      }
      out_ = ResponseHead(200, fields);
      shared_.metrics.RecordHttpRequest(MetricsRoute(route_), 200);
    } else if (p.finished) {
      const tts::Error err =
          p.result ? p.result : tts::Error::Status(tts::StatusCode::kInternal, "the synthesis ended without audio");
      const ApiError answer = ErrorForStatus(err);
      speech_->End(answer.status, err, false);
      // Released before the refusal, so that a later Close does not end the call a second time.
      speech_.reset();
      return Refuse(answer);
    } else {
      return;
    }
  }
  // On the first pass out_ already holds the response head, so the head and the first audio leave
  // in one write.
  Frame(out_, p.bytes);
  if (!out_.empty()) {
    writing_ = true;
    const bool had_bytes = !p.bytes.empty();
    WatchRoom();
    // p.finished is not acted on in this pass; the pass after the write asks Take again. Written
    // is called only when audio was sent, not for a head alone, and speech_ is tested because
    // Close may have released it meanwhile.
    return Write([had_bytes](HttpSession& self) {
      self.writing_ = false;
      if (had_bytes && self.speech_) self.speech_->Written();
      self.OnSpeechProgress();
    });
  }
  WatchRoom();
  if (!p.finished) return;
  if (p.result) {
    // Audio has gone out: the status cannot change. The body ends without
    // its last chunk, which the client sees as an error.
    speech_->End(200, tts::Error(), false);
    speech_.reset();
    return Close();
  }
  // Ended before the last chunk leaves, so that a client that has its
  // whole answer finds the call in the metrics.
  const bool sse = speech_->call().sse;
  speech_->End(200, tts::Error(), true);
  speech_.reset();
  if (sse) Frame(out_, SseAudioDone());
  if (version_ == 10) {
    // Without event-stream output nothing is left to send, so the drain starts without an empty
    // write.
    if (out_.empty()) return Linger();
    return Write([](HttpSession& self) { self.Linger(); });
  }
  // The closing event, if there is one, and the last chunk leave together. speech_ is already
  // gone, so a late wake-up returns at the top and does not touch out_ during this write.
  out_ += LastChunk();
  Write([](HttpSession& self) { self.AfterAnswer(); });
}

}  // namespace tts_server::http
