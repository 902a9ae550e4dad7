#include "llm/tts_server/http/http_door.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "llm/base/format.h"
#include "llm/tts_server/http/audio_encoder.h"
#include "llm/tts_server/http/live_socket.h"
#include "llm/tts_server/http/request_screen.h"
#include "llm/tts_server/http/speech_api.h"
#include "llm/tts_server/http/speech_stream.h"
#include "llm/tts_server/http/web_assets.h"
#include "llm/tts_server/synthesis/voice_catalog.h"

namespace tts_server::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

constexpr char kJson[] = "application/json";
// A refused request's unread body is drained for at most this long, and this
// much, before the connection closes: closing with unread bytes would have
// the system reset the connection and lose the answer.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;
// A connection refused at a limit is drained this long at most, and so many
// at once at most (HttpDoor::Server::Refuse).
constexpr auto kRefusalLinger = std::chrono::seconds(1);
// At the stop, live sessions have this long to send their end and close.
constexpr auto kStopLinger = std::chrono::milliseconds(500);
constexpr int kMaxLingering = 64;
// Bytes asked of the socket per header read.
constexpr size_t kHeaderReadSize = 4096;

// The one place where the libraries' error codes become errors of ours.
tts::Error ErrorFrom(const ErrorCode& ec) { return tts::Error::New(tts::LowerCaseStart(ec.message())); }

struct HostPort {
  std::string host;
  int port = -1;
};

// "host:port" or "[v6]:port"; port -1 when malformed.
HostPort SplitListen(const std::string& listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) return {};
  std::string host = listen.substr(0, colon);
  if (host.front() == '[') {
    if (host.back() != ']') return {};
    host = host.substr(1, host.size() - 2);
  }
  const std::string port_text = listen.substr(colon + 1);
  if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) return {};
  const int port = std::stoi(port_text);
  if (port > 65535) return {};
  return {host, port};
}

std::string MetricsRoute(Route route) {
  switch (route) {
    case Route::kSpeech:
      return "/v1/audio/speech";
    case Route::kLive:
      return kLivePath;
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
    case Route::kNone:
      break;
  }
  return "other";
}

std::vector<std::string_view> PagePaths() {
  std::vector<std::string_view> paths;
  for (const WebAsset& asset : kWebAssets) paths.emplace_back(asset.path);
  return paths;
}

size_t LongestVoiceName() {
  size_t longest = 0;
  for (const ListedVoice& voice : ListVoices()) longest = std::max(longest, voice.name.size());
  return longest;
}

// The status line and header fields of an answer, ending with the blank
// line, as Beast's serializer writes them. The body, if any, follows as it
// is (Content-Length) or in chunks (Chunk).
std::string Head(int status, const std::vector<std::pair<std::string_view, std::string>>& fields) {
  bhttp::response<bhttp::empty_body> response{bhttp::int_to_status(static_cast<unsigned>(status)), 11};
  for (const auto& [name, value] : fields) response.insert(name, value);
  bhttp::response_serializer<bhttp::empty_body> serializer{response};
  serializer.split(true);
  std::string head;
  ErrorCode ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](ErrorCode&, const auto& buffers) {
      head += beast::buffers_to_string(buffers);
      serializer.consume(asio::buffer_size(buffers));
    });
  }
  return head;
}

// `bytes` as one chunk of a chunked body (none for no bytes: that would be
// the last chunk).
std::string Chunk(std::string_view bytes) {
  if (bytes.empty()) return "";
  return beast::buffers_to_string(bhttp::make_chunk(asio::const_buffer(bytes.data(), bytes.size())));
}

// The end of a chunked body.
std::string LastChunk() { return beast::buffers_to_string(bhttp::make_chunk_last()); }

}  // namespace

int DefaultMaxConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  const uint64_t soft = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : limit.rlim_cur;
  const uint64_t reserve = std::max<uint64_t>(256, soft / 4);
  const uint64_t left = soft > reserve ? soft - reserve : 0;
  return static_cast<int>(std::clamp<uint64_t>(left, 16, 10000));
}

// The serving side: the io_context, its thread, the listening socket and
// the table of open connections. Everything but the constructor, Run and
// the posting of work runs on the io thread.
class HttpDoor::Server {
 public:
  explicit Server(HttpDoor& door)
      : door_(door),
        acceptor_(ioc_),
        accept_retry_(ioc_),
        rules_{.allowed_hosts = HostList::Parse(door.options_.allowed_hosts, SplitListen(door.options_.listen).host),
               .cors_origins = OriginList::Parse(door.options_.cors_origins),
               .api_key = door.options_.api_key,
               .max_body_bytes = door.options_.max_body_bytes},
        page_paths_(PagePaths()),
        voices_body_(VoicesBody(ListVoices())),
        models_body_(nlohmann::json{
            {"object", "list"},
            {"data", {{{"id", "tts_server"}, {"object", "model"}, {"created", 0}, {"owned_by", "tts_server"}}}}}
                         .dump()),
        longest_voice_(LongestVoiceName()) {}

  // Binds and listens; the port, or why not.
  tts::Result<int> Listen(const std::string& listen);
  void Run() {
    io_thread_ = std::thread([this] { ioc_.run(); });
  }
  // Closes the listener and every connection (on the io thread); with
  // `going_away`, live sessions are let go with their end and a close
  // message (LiveSocket::GoAway) instead. Once none is left, the door hears
  // of it (connections_gone_).
  void CloseAll(bool going_away = false);
  // Ends the io thread once what was posted before has run.
  void Finish() {
    asio::post(ioc_, [this] { ioc_.stop(); });
    if (io_thread_.joinable()) io_thread_.join();
  }

  HttpDoor& door() { return door_; }
  asio::io_context& ioc() { return ioc_; }
  const ScreenRules& rules() const { return rules_; }
  const std::vector<std::string_view>& page_paths() const { return page_paths_; }
  const std::string& voices_body() const { return voices_body_; }
  const std::string& models_body() const { return models_body_; }
  size_t longest_voice() const { return longest_voice_; }
  bool closing() const { return closing_; }

  // A connection waits for a request (evictable) or no longer does.
  void SetWaiting(Connection* connection, bool waiting);
  // A connection closed: forget it.
  void Forget(Connection* connection);

 private:
  void Accept();
  void Admit(int fd, const sockaddr_storage& addr);
  // Answers a connection past a limit 503 and closes it without a reset:
  // the answer, the end of our sending side, then whatever the client
  // sends (its request, which may arrive after the answer) read and
  // dropped until it closes, for kRefusalLinger at most. A close with
  // unread bytes would be a reset, which may lose the answer on its way.
  // At most kMaxLingering at once; past that, closed at once.
  void Refuse(int fd, tcp protocol);
  // Closes the connection that has waited longest for a request, of
  // `client` when not empty; false when there is none.
  bool EvictOldestWaiting(const std::string& client);

  HttpDoor& door_;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer accept_retry_;
  std::thread io_thread_;
  const ScreenRules rules_;
  const std::vector<std::string_view> page_paths_;
  const std::string voices_body_;  // built once
  const std::string models_body_;
  const size_t longest_voice_;
  bool closing_ = false;

  std::unordered_map<Connection*, std::shared_ptr<Connection>> open_;
  std::list<Connection*> waiting_;  // oldest first
  std::unordered_map<std::string, int> per_client_;
  int lingering_ = 0;  // refused connections still being drained
  friend class Connection;
};

// One client connection, on the io thread: reads a request's header block
// within its limits, screens it, reads a speech request's body, answers, and
// goes on to the next request (pipelined ones in order) or closes.
class HttpDoor::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, tcp::socket socket, std::string client)
      : server_(server),
        door_(server.door()),
        stream_(std::move(socket)),
        client_(std::move(client)),
        aside_timer_(stream_.get_executor()) {}

  const std::string& client() const { return client_; }
  std::list<Connection*>::iterator waiting_at;
  bool waiting = false;

  void Begin() { NextRequest(/*first=*/true); }

  // The service is stopping: a live session goes with its end and a close
  // message; anything else closes at once.
  void GoAway() {
    if (live_ && !closed_) return live_->GoAway();
    Close();
  }

  // Closes the socket at once; a call in progress is cut off. Later calls do
  // nothing.
  void Close() {
    if (closed_) return;
    closed_ = true;
    if (live_) {
      // The socket went to the live session, which closes it.
      live_->Close();
      live_.reset();
    }
    if (speech_) {
      speech_->End(response_started_ ? 200 : 503, response_started_ ? tts::Error() : ServiceStopping(), false);
      speech_.reset();
    }
    aside_timer_.cancel();
    ErrorCode ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    server_.Forget(this);
  }

  // The call's state changed (posted by its SpeechStream).
  void OnSpeechProgress();

 private:
  void NextRequest(bool first) {
    if (closed_) return;
    header_.emplace();
    header_->header_limit(static_cast<std::uint32_t>(door_.options_.max_header_bytes));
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
    server_.SetWaiting(this, true);
    if (buffer_.size() > 0) {
      // A pipelined request: its deadline starts now.
      stream_.expires_after(door_.options_.header_timeout);
      header_started_ = true;
      OnHeaderBytes();
      return;
    }
    header_started_ = first;
    stream_.expires_after(first ? door_.options_.header_timeout : door_.options_.idle_timeout);
    ReadHeader();
  }

  void ReadHeader() {
    const size_t room = door_.options_.max_header_bytes + 1 - std::min(buffer_.size(), door_.options_.max_header_bytes);
    stream_.async_read_some(buffer_.prepare(std::min(room, kHeaderReadSize)),
                            [self = shared_from_this()](const ErrorCode& ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              if (!self->header_started_) {
                                // The deadline is for the whole header block, from its first byte.
                                self->header_started_ = true;
                                self->stream_.expires_after(self->door_.options_.header_timeout);
                              }
                              self->OnHeaderBytes();
                            });
  }

  // Counts the header lines that arrived; true while within the limit.
  bool CountLines() {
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
    return lines_ <= door_.options_.max_header_lines + 1;
  }

  void OnHeaderBytes() {
    if (closed_) return;
    if (!CountLines())
      return Refuse(431, "the request has more header lines than this service accepts", "headers_too_large");
    ErrorCode ec;
    const size_t used = header_->put(buffer_.data(), ec);
    buffer_.consume(used);
    scanned_ -= std::min(scanned_, used);
    if (ec == bhttp::error::need_more) {
      if (buffer_.size() > door_.options_.max_header_bytes) {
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

  void OnHeader() {
    server_.SetWaiting(this, false);
    header_done_ = true;
    const auto& req = header_->get();
    version_ = req.version();
    if (version_ != 10 && version_ != 11) {
      close_after_ = true;
      return Refuse(505, "only HTTP/1.0 and HTTP/1.1 are served", "http_version_not_supported");
    }
    unread_body_ = header_->chunked() || header_->content_length().value_or(0) > 0;
    close_after_ = !header_->keep_alive() || version_ == 10 || door_.core_.stopping();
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
    if (req.find(bhttp::field::origin) != req.end()) head.origin = field(bhttp::field::origin);
    head.authorization = field(bhttp::field::authorization);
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
    route_ = RouteOf(path, server_.page_paths());
    const Screened screened = ScreenRequest(head, route_, server_.rules());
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
    if (route_ == Route::kLive) return UpgradeLive(protocols);
    if (route_ != Route::kSpeech) return Serve();
    if (bhttp::token_list(field(bhttp::field::expect)).exists("100-continue") && version_ == 11) {
      out_ = Head(100, {});
      return Write([](Connection& self) { self.ReadBody(); });
    }
    ReadBody();
  }

  void Serve() {
    close_after_ |= unread_body_;  // a body nobody asked for is not read
    switch (route_) {
      case Route::kHealth: {
        const bool stopping = door_.core_.stopping();
        return Answer(stopping ? 503 : 200, kJson, stopping ? R"({"status":"stopping"})" : R"({"status":"serving"})",
                      "no-store");
      }
      case Route::kMetrics:
        return Answer(200, "text/plain; version=0.0.4; charset=utf-8", door_.metrics_.Render(), "no-store");
      case Route::kModels:
        return Answer(200, kJson, server_.models_body(), "");
      case Route::kVoices:
        return Answer(200, kJson, server_.voices_body(), "");
      case Route::kPage: {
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
      case Route::kNone:
        break;
    }
    Refuse(404, "no such endpoint", "not_found");
  }

  // Hands the connection to a live speech session, or refuses a request
  // that is no WebSocket upgrade. The connection goes on counting against
  // the door's limits until the session ends.
  void UpgradeLive(const std::string& protocols) {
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
    stream_.expires_never();
    const LiveSocketLimits limits{.max_message_bytes = door_.options_.max_body_bytes,
                                  .max_messages_while_full = 64,
                                  .max_bytes_while_full = door_.options_.max_body_bytes,
                                  .start_timeout = door_.options_.header_timeout,
                                  .write_timeout = door_.options_.write_timeout,
                                  .buffer_seconds = door_.options_.buffer_seconds,
                                  .longest_voice = server_.longest_voice()};
    HttpDoor& door = door_;
    LiveSocketHooks hooks{
        .answered = [&door](int status) { door.metrics_.RecordHttpRequest(kLivePath, status); },
        .closed =
            [weak = weak_from_this()] {
              if (auto self = weak.lock()) self->Close();
            },
    };
    // The answer names our subprotocol when it was offered; never the key.
    std::string protocol = OffersProtocol(protocols, kLiveProtocol) ? std::string(kLiveProtocol) : "";
    live_ = LiveSocket::Start(std::move(stream_), req, std::move(protocol), Caller{.connection = "", .peer = client_},
                              door_.core_, limits, std::move(hooks));
    header_.reset();
  }

  void ReadBody() {
    body_.emplace(std::move(*header_));
    header_.reset();
    body_->body_limit(door_.options_.max_body_bytes);
    stream_.expires_after(door_.options_.body_timeout);
    bhttp::async_read(stream_, buffer_, *body_, [self = shared_from_this()](const ErrorCode& ec, size_t) {
      if (self->closed_) return;
      if (ec == bhttp::error::body_limit) {
        self->close_after_ = true;
        return self->Refuse(413, "the request body is larger than this service accepts", "request_too_large");
      }
      if (ec) return self->Close();
      self->unread_body_ = false;
      self->OnSpeechBody();
    });
  }

  void OnSpeechBody() {
    stream_.expires_never();
    std::variant<SpeechCall, ApiError> parsed = ParseSpeechBody(body_->get().body());
    body_.reset();
    auto refuse_call = [&](const ApiError& error, const std::string& voice, size_t text_bytes) {
      // Recorded with what is known of the call.
      door_.core_.Begin(Door::kHttp, kSpeechPath, voice, text_bytes)
          ->End(tts::Error::Status(
                    error.status == 429 ? tts::StatusCode::kResourceExhausted : tts::StatusCode::kInvalidArgument,
                    error.message),
                error.status, "-");
      Refuse(error);
    };
    if (auto* error = std::get_if<ApiError>(&parsed)) return refuse_call(*error, "", 0);
    SpeechCall& call = std::get<SpeechCall>(parsed);
    if (call.voice_asked.size() > server_.longest_voice()) {
      return refuse_call(ApiError{.status = 400,
                                  .message = "\"voice\" is longer than any voice's name (" +
                                             std::to_string(server_.longest_voice()) + " bytes at most)",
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
        std::make_shared<SpeechStream>(door_.core_, std::move(call), door_.options_.buffer_seconds, door_.cut_off_);
    // The pool's word that audio was made: one post at a time.
    speech_posted_ = std::make_shared<std::atomic<bool>>(false);
    speech_->Open([weak = weak_from_this(), posted = speech_posted_, &ioc = server_.ioc()] {
      if (posted->exchange(true)) return;
      std::shared_ptr<Connection> self = weak.lock();
      if (!self) return;
      asio::post(ioc, [self = std::move(self), posted] {
        posted->store(false);
        self->OnSpeechProgress();
      });
    });
    OnSpeechProgress();
  }

  // While the audio unwritten fills the call's buffer, its client is
  // watched: after the core's step_aside_after it gives its place up (or
  // its call ends; see SpeechCore::Call::StepAsideAfterWaiting).
  void WatchRoom() {
    if (!speech_ || !speech_->full()) {
      aside_timer_.cancel();
      aside_armed_ = false;
      return;
    }
    const auto after = door_.core_.config().step_aside_after;
    if (aside_armed_ || after.count() <= 0) return;
    aside_armed_ = true;
    const auto since = std::chrono::steady_clock::now();
    aside_timer_.expires_after(after);
    aside_timer_.async_wait([self = shared_from_this(), since](const ErrorCode& ec) {
      if (ec || !self->aside_armed_) return;
      self->aside_armed_ = false;
      if (self->closed_ || !self->speech_ || !self->speech_->full()) return;
      self->speech_->WaitedOnClient(std::chrono::steady_clock::now() - since);
      self->OnSpeechProgress();
    });
  }

  // Writes the framing of `bytes` (the body so far) to out_.
  void Frame(std::string& out, const std::string& bytes) const {
    if (bytes.empty()) return;
    if (version_ == 10) {
      out += bytes;
      return;
    }
    out += Chunk(bytes);
  }

  std::vector<std::pair<std::string_view, std::string>> CommonFields(std::string_view cache_control) {
    std::vector<std::pair<std::string_view, std::string>> fields;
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

  void Answer(int status, std::string_view content_type, std::string_view body, std::string_view cache_control) {
    auto fields = CommonFields(cache_control);
    if (!content_type.empty()) fields.emplace_back("Content-Type", std::string(content_type));
    if (status != 204) fields.emplace_back("Content-Length", std::to_string(body.size()));
    out_ = Head(status, fields);
    if (!head_only_) out_.append(body);
    door_.metrics_.RecordHttpRequest(MetricsRoute(route_), status);
    Write([](Connection& self) { self.AfterAnswer(); });
  }

  void Refuse(const ApiError& error) {
    if (error.status == 401) extra_.emplace_back("WWW-Authenticate", "Bearer");
    // What is left of this request is not read: the connection cannot go on.
    if (unread_body_ || !header_done_) close_after_ = true;
    Answer(error.status, kJson, ErrorBody(error), "no-store");
  }
  void Refuse(int status, std::string message, std::string code) {
    Refuse(ApiError{.status = status, .message = std::move(message), .param = "", .code = std::move(code)});
  }

  void AfterAnswer() {
    if (close_after_) return Linger();
    NextRequest(/*first=*/false);
  }

  // Half-closes, drains what the client still sends for a little while,
  // then closes.
  void Linger() {
    ErrorCode ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    server_.SetWaiting(this, true);
    stream_.expires_after(kLinger);
    lingered_ = 0;
    Drain();
  }
  void Drain() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](const ErrorCode& ec, size_t n) {
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerBytes) return self->Close();
      self->Drain();
    });
  }

  template <typename Then>
  void Write(Then then) {
    if (closed_) return;
    stream_.expires_after(door_.options_.write_timeout);
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this(), then](const ErrorCode& ec, size_t) {
      self->out_.clear();
      if (ec) return self->Close();
      then(*self);
    });
  }

  Server& server_;
  HttpDoor& door_;
  beast::tcp_stream stream_;
  const std::string client_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> header_;
  std::optional<bhttp::request_parser<bhttp::string_body>> body_;
  std::string out_;
  std::array<char, 4096> scratch_{};
  std::vector<std::pair<std::string_view, std::string>> extra_;
  std::string cross_origin_;
  Route route_ = Route::kNone;
  unsigned version_ = 11;
  bool header_done_ = false;
  bool unread_body_ = false;  // the request has a body not (yet) read
  bool head_only_ = false;
  bool close_after_ = false;
  bool closed_ = false;
  bool header_started_ = false;
  bool header_ended_ = false;
  int lines_ = 0;
  size_t scanned_ = 0;
  size_t line_length_ = 0;
  size_t lingered_ = 0;
  // The speech call being answered.
  std::shared_ptr<SpeechStream> speech_;
  // The live session the connection became.
  std::shared_ptr<LiveSocket> live_;
  std::shared_ptr<std::atomic<bool>> speech_posted_;  // a progress is posted for speech_
  bool response_started_ = false;
  bool writing_ = false;
  asio::steady_timer aside_timer_;  // see WatchRoom
  bool aside_armed_ = false;
};

void HttpDoor::Connection::OnSpeechProgress() {
  if (closed_ || !speech_) return;
  if (writing_) {
    speech_->Fill();
    return WatchRoom();
  }
  SpeechStream::Progress p = speech_->Take();
  if (!response_started_) {
    if (p.started) {
      response_started_ = true;
      std::vector<std::pair<std::string_view, std::string>> fields = CommonFields("no-store");
      fields.emplace_back("Content-Type", speech_->call().sse ? std::string("text/event-stream")
                                                              : std::string(ContentType(speech_->call().format)));
      if (version_ == 11) {
        fields.emplace_back("Transfer-Encoding", "chunked");
      } else {
        close_after_ = true;
        fields.emplace_back("Connection", "close");
      }
      out_ = Head(200, fields);
      door_.metrics_.RecordHttpRequest(MetricsRoute(route_), 200);
    } else if (p.finished) {
      const tts::Error err =
          p.result ? p.result : tts::Error::Status(tts::StatusCode::kInternal, "the synthesis ended without audio");
      const ApiError answer = ErrorForStatus(err);
      speech_->End(answer.status, err, false);
      speech_.reset();
      return Refuse(answer);
    } else {
      return;
    }
  }
  Frame(out_, p.bytes);
  if (!out_.empty()) {
    writing_ = true;
    const bool had_bytes = !p.bytes.empty();
    WatchRoom();
    return Write([had_bytes](Connection& self) {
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
    if (out_.empty()) return Linger();
    return Write([](Connection& self) { self.Linger(); });
  }
  out_ += LastChunk();
  Write([](Connection& self) { self.AfterAnswer(); });
}

tts::Result<int> HttpDoor::Server::Listen(const std::string& listen) {
  const HostPort where = SplitListen(listen);
  if (where.port < 0) return tts::Error::New("cannot listen on " + tts::Quote(listen) + ": expected host:port");
  auto fail = [&](const ErrorCode& ec) { return tts::Error::Wrap("cannot listen on " + listen, ErrorFrom(ec)); };
  ErrorCode ec;
  tcp::resolver resolver(ioc_);
  const auto endpoints = resolver.resolve(where.host, std::to_string(where.port),
                                          tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec);
  if (endpoints.empty()) return tts::Error::New("cannot listen on " + listen + ": no address");
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  // Close-on-exec from birth: the workers are started by fork and exec.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(ErrorCode(errno, boost::system::system_category()));
  acceptor_.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(ec);
  }
  // No port sharing with another server: a second one here must fail.
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (endpoint.protocol() == tcp::v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  acceptor_.non_blocking(true, ec);
  const int port = acceptor_.local_endpoint(ec).port();
  if (ec) return fail(ec);
  Accept();
  return port;
}

void HttpDoor::Server::Accept() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](const ErrorCode& ec) {
    if (closing_ || ec == asio::error::operation_aborted) return;
    // A few at a time, so that serving goes on under a flood.
    for (int i = 0; i < 32; ++i) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      const int fd =
          ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        Admit(fd, addr);
        continue;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: waiting lets connections close; accepting
        // again at once would spin.
        accept_retry_.expires_after(std::chrono::milliseconds(100));
        accept_retry_.async_wait([this](const ErrorCode& wait_ec) {
          if (!wait_ec) Accept();
        });
        return;
      }
      break;  // EAGAIN, or a connection that went before it was taken
    }
    Accept();
  });
}

void HttpDoor::Server::Admit(int fd, const sockaddr_storage& addr) {
  std::string client;
  tcp protocol = tcp::v4();
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    client = asio::ip::address_v4(ntohl(in->sin_addr.s_addr)).to_string();
  } else if (addr.ss_family == AF_INET6) {
    protocol = tcp::v6();
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    const asio::ip::address_v6 v6(bytes);
    client = v6.is_v4_mapped() ? asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() : v6.to_string();
  }
  const int max_per_client = door_.options_.max_connections_per_client;
  const bool over_client = max_per_client > 0 && per_client_[client] >= max_per_client;
  if ((over_client && !EvictOldestWaiting(client)) ||
      (static_cast<int>(open_.size()) >= door_.max_connections_ && !EvictOldestWaiting(""))) {
    // Said without waiting: a client that does not read gets nothing.
    static const std::string kBusy =
        Head(503, {{"Content-Type", kJson},
                   {"Connection", "close"},
                   {"Content-Length", std::to_string(ErrorBody(ApiError{503, "too many connections; try again later",
                                                                        "", "too_many_connections"})
                                                         .size())}}) +
        ErrorBody(ApiError{503, "too many connections; try again later", "", "too_many_connections"});
    (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    Refuse(fd, protocol);
    if (per_client_[client] == 0) per_client_.erase(client);
    return;
  }
  const int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  tcp::socket socket(ioc_);
  ErrorCode ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto connection = std::make_shared<Connection>(*this, std::move(socket), client);
  open_.emplace(connection.get(), connection);
  ++per_client_[client];
  connection->Begin();
}

namespace {

// A refused connection being drained (HttpDoor::Server::Refuse).
struct Lingering {
  explicit Lingering(asio::io_context& ioc) : socket(ioc), timer(ioc) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::array<char, 1024> dropped{};
};

// Reads and drops until the client closes, an error, or the timer's close;
// then `done`.
void Drain(std::shared_ptr<Lingering> lingering, std::function<void()> done) {
  Lingering& l = *lingering;
  l.socket.async_read_some(asio::buffer(l.dropped), [lingering = std::move(lingering), done = std::move(done)](
                                                        const ErrorCode& ec, size_t) mutable {
    if (!ec) return Drain(std::move(lingering), std::move(done));
    lingering->timer.cancel();
    ErrorCode ignored;
    lingering->socket.close(ignored);
    done();
  });
}

}  // namespace

void HttpDoor::Server::Refuse(int fd, tcp protocol) {
  if (lingering_ >= kMaxLingering) {
    ::close(fd);
    return;
  }
  auto lingering = std::make_shared<Lingering>(ioc_);
  ErrorCode ec;
  lingering->socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  lingering->socket.shutdown(tcp::socket::shutdown_send, ec);
  ++lingering_;
  lingering->timer.expires_after(kRefusalLinger);
  lingering->timer.async_wait([lingering](const ErrorCode& wait_ec) {
    ErrorCode ignored;
    if (!wait_ec) lingering->socket.close(ignored);
  });
  Drain(std::move(lingering), [this] { --lingering_; });
}

bool HttpDoor::Server::EvictOldestWaiting(const std::string& client) {
  for (Connection* c : waiting_) {
    if (client.empty() || c->client() == client) {
      c->Close();
      return true;
    }
  }
  return false;
}

void HttpDoor::Server::SetWaiting(Connection* connection, bool waiting) {
  if (connection->waiting == waiting) return;
  if (waiting) {
    connection->waiting_at = waiting_.insert(waiting_.end(), connection);
  } else {
    waiting_.erase(connection->waiting_at);
  }
  connection->waiting = waiting;
}

void HttpDoor::Server::Forget(Connection* connection) {
  SetWaiting(connection, false);
  auto it = open_.find(connection);
  if (it == open_.end()) return;
  if (--per_client_[connection->client()] <= 0) per_client_.erase(connection->client());
  // The handlers still queued hold their own references.
  open_.erase(it);
  if (closing_ && open_.empty()) door_.ConnectionsGone();
}

void HttpDoor::Server::CloseAll(bool going_away) {
  closing_ = true;
  ErrorCode ignored;
  acceptor_.close(ignored);
  accept_retry_.cancel();
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [raw, connection] : open_) all.push_back(connection);
  for (auto& connection : all) going_away ? connection->GoAway() : connection->Close();
  if (open_.empty()) door_.ConnectionsGone();
}

HttpDoor::HttpDoor(const HttpDoorOptions& options, SpeechCore& core, ServiceMetrics& metrics)
    : options_(options), core_(core), metrics_(metrics) {}

tts::Result<std::unique_ptr<HttpDoor>> HttpDoor::Start(const HttpDoorOptions& options, SpeechCore& core,
                                                       ServiceMetrics& metrics) {
  std::unique_ptr<HttpDoor> door(new HttpDoor(options, core, metrics));
  door->max_connections_ = options.max_connections > 0 ? options.max_connections : DefaultMaxConnections();
  door->server_ = std::make_unique<Server>(*door);
  tts::Result<int> port = door->server_->Listen(options.listen);
  if (!port.ok()) return port.error();
  door->port_ = *port;
  door->server_->Run();
  return door;
}

HttpDoor::~HttpDoor() { Stop(); }

void HttpDoor::Stop() {
  std::call_once(stop_once_, [this] {
    cut_off_ = true;
    if (!server_) return;
    // Speech calls are cut off at once; live sessions end their calls at
    // once, send their end and close.
    asio::post(server_->ioc(), [this] { server_->CloseAll(/*going_away=*/true); });
    {
      std::unique_lock<std::mutex> lock(stop_mu_);
      connections_done_.wait_for(lock, kStopLinger, [this] { return connections_gone_; });
    }
    asio::post(server_->ioc(), [this] { server_->CloseAll(); });
    server_->Finish();
    server_.reset();
  });
}

void HttpDoor::ConnectionsGone() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  connections_gone_ = true;
  connections_done_.notify_all();
}

}  // namespace tts_server::http
