#include "llm/tts_server/http/http_door.h"

#include <cctype>
#include <deque>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "llm/base/format.h"
#include "llm/tts_server/http/audio_encoder.h"
#include "llm/tts_server/http/speech_api.h"
#include "llm/tts_server/http/web_assets.h"
#include "llm/tts_server/net/listener.h"
#include "llm/tts_server/synthesis/voice_catalog.h"

namespace tts_server::http {
namespace {

using Clock = std::chrono::steady_clock;
constexpr char kJson[] = "application/json";
constexpr char kSpeechPath[] = "/v1/audio/speech";

void SendError(httplib::Response& res, const ApiError& error) {
  res.status = error.status;
  res.set_content(ErrorBody(error), kJson);
}

// The route a request counts under in the metrics: a fixed set, so that
// clients cannot create series at will.
std::string RouteOf(const std::string& path) {
  for (const char* known : {"/v1/audio/speech", "/v1/audio/voices", "/v1/models", "/healthz", "/metrics"}) {
    if (path == known) return known;
  }
  for (const WebAsset& asset : kWebAssets) {
    if (path == asset.path) return "page";
  }
  return "other";
}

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

}  // namespace

bool BearerMatches(std::string_view header, std::string_view key) {
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return false;
  }
  const std::string_view given = header.substr(kScheme.size());
  // Every byte of the key is compared whatever the given text is, so the
  // time taken tells nothing about where they differ (only the key's length).
  unsigned char diff = given.size() == key.size() ? 0 : 1;
  for (size_t i = 0; i < key.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(key[i]));
  }
  return diff == 0 && !key.empty();
}

// One speech call: a thread of its own runs the core's call and leaves
// samples in a bounded buffer; the connection's thread encodes and sends
// them. Ends (reported by the core, and no longer in flight) exactly once.
class HttpDoor::Call final : public SpeechSink {
 public:
  Call(HttpDoor& door, SpeechCall call)
      : door_(door),
        call_(std::move(call)),
        core_call_(door.core_.Begin(Door::kHttp, kSpeechPath, call_.request.voice, call_.request.text.size())) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() override {
    End(200, tts::Error());
    Join();
  }

  void StartSpeaking() {
    speaker_ = std::thread([this] {
      tts::Error err = core_call_->Speak(call_.request, *this);
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
      result_ = err;
      changed_.notify_all();
    });
  }

  // Waits until audio starts (returns no error) or the call ended first
  // (returns its error).
  tts::Error WaitForStart() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return started_ || finished_; });
    if (started_) return tts::Error();
    return result_ ? result_ : tts::Error::Status(tts::StatusCode::kInternal, "the synthesis ended without audio");
  }

  tts::Error MakeEncoder() {
    tts::Result<std::unique_ptr<AudioEncoder>> encoder = MakeAudioEncoder(call_.format, sample_rate_);
    if (!encoder.ok()) return tts::Error::Status(tts::StatusCode::kInternal, encoder.error().text());
    encoder_ = std::move(*encoder);
    return tts::Error();
  }

  // One step of the chunked body: sends what audio is ready (waiting for
  // some), or the end. False stops the response (the connection closes
  // without the last chunk, so the client sees the body cut short).
  bool Provide(httplib::DataSink& sink) {
    std::deque<std::vector<float>> pieces;
    bool finished = false;
    tts::Error result;
    {
      std::unique_lock<std::mutex> lock(mu_);
      while (queue_.empty() && !finished_) {
        if (door_.cut_off_) return false;
        changed_.wait_for(lock, std::chrono::milliseconds(50));
      }
      pieces.swap(queue_);
      buffered_ = 0;
      finished = finished_;
      result = result_;
      changed_.notify_all();
    }
    std::string out;
    for (const std::vector<float>& piece : pieces) {
      if (tts::Error err = encoder_->Encode(piece, out)) return Fail(err);
    }
    if (finished && result) {
      if (!out.empty()) sink.write(out.data(), out.size());
      return Fail(result);
    }
    if (finished) {
      if (tts::Error err = encoder_->Finish(out)) return Fail(err);
    }
    if (!out.empty() && !sink.write(out.data(), out.size())) return false;
    if (finished) {
      // Reported before the last chunk leaves, so that a client that has
      // its whole answer finds the call in the metrics.
      completed_ = true;
      End(200, tts::Error());
      sink.done();
    }
    return true;
  }

  // Ends the call: stops the synthesis if it still runs, waits for it, and
  // has the core report it with what the client was answered: `http_status`
  // and, when the call was refused, `refusal`. Later calls do nothing.
  void End(int http_status, const tts::Error& refusal) {
    std::call_once(ended_, [&] {
      cancelled_ = true;
      Join();
      tts::Error outcome = refusal;
      if (!outcome && !completed_) {
        std::lock_guard<std::mutex> lock(mu_);
        outcome = failure_                                   ? failure_
                  : result_ && !result_.Is(client_gone_) ? result_
                                                             : client_gone_;
      }
      core_call_->End(outcome, http_status, std::string(FormatName(call_.format)));
    });
  }

  const SpeechCall& call() const { return call_; }

  // SpeechSink, on the speaker's thread.
  tts::Error Start(int sample_rate) override {
    std::lock_guard<std::mutex> lock(mu_);
    sample_rate_ = sample_rate;
    buffer_limit_ = std::max<size_t>(1, static_cast<size_t>(sample_rate * door_.options_.buffer_seconds));
    started_ = true;
    changed_.notify_all();
    return tts::Error();
  }

  tts::Error Audio(std::vector<float>&& samples) override {
    std::unique_lock<std::mutex> lock(mu_);
    while (buffered_ >= buffer_limit_ && !Cancelled()) changed_.wait_for(lock, std::chrono::milliseconds(50));
    if (Cancelled()) return client_gone_;
    buffered_ += samples.size();
    queue_.push_back(std::move(samples));
    changed_.notify_all();
    return tts::Error();
  }

  tts::Error Ended() override { return Cancelled() ? client_gone_ : tts::Error(); }

 private:
  bool Cancelled() const { return cancelled_ || door_.cut_off_; }

  bool Fail(const tts::Error& err) {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = err.FindStatus() != nullptr ? err : tts::Error::Status(tts::StatusCode::kInternal, err.text());
    return false;
  }

  void Join() {
    if (speaker_.joinable()) speaker_.join();
  }

  HttpDoor& door_;
  const SpeechCall call_;
  const std::unique_ptr<SpeechCore::Call> core_call_;
  const tts::Error client_gone_ = tts::Error::Status(tts::StatusCode::kCanceled, "the client went away");
  std::thread speaker_;
  std::once_flag ended_;
  std::atomic<bool> cancelled_{false};
  std::unique_ptr<AudioEncoder> encoder_;  // used by the connection's thread only
  bool completed_ = false;                 // connection's thread only

  std::mutex mu_;
  std::condition_variable changed_;
  bool started_ = false;
  bool finished_ = false;
  tts::Error result_;   // Speak's, once finished_
  tts::Error failure_;  // an encoding failure
  int sample_rate_ = 0;
  size_t buffer_limit_ = 1;
  size_t buffered_ = 0;
  std::deque<std::vector<float>> queue_;
};

HttpDoor::HttpDoor(const HttpDoorOptions& options, SpeechCore& core, ServiceMetrics& metrics)
    : options_(options),
      core_(core),
      metrics_(metrics),
      voices_body_(VoicesBody(ListVoices())),
      server_(std::make_unique<httplib::Server>()) {}

tts::Result<std::unique_ptr<HttpDoor>> HttpDoor::Start(const HttpDoorOptions& options, SpeechCore& core,
                                                       ServiceMetrics& metrics) {
  const HostPort where = SplitListen(options.listen);
  if (where.port < 0) {
    return tts::Error::New("cannot listen on " + tts::Quote(options.listen) + ": expected host:port");
  }
  std::unique_ptr<HttpDoor> door(new HttpDoor(options, core, metrics));
  httplib::Server& server = *door->server_;
  const size_t threads = static_cast<size_t>(std::max(1, options.max_connections));
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Replaces the library's default options: no port sharing with another
  // server (a second server on this port must fail, not split the calls).
  server.set_socket_options([](socket_t fd) {
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_read_timeout(options.read_timeout);
  server.set_write_timeout(options.write_timeout);
  server.set_keep_alive_timeout(options.idle_timeout.count());
  server.set_payload_max_length(options.max_body_bytes);
  server.set_tcp_nodelay(true);
  door->Route();
  if (where.port == 0) {
    door->port_ = server.bind_to_any_port(where.host);
  } else if (server.bind_to_port(where.host, where.port)) {
    door->port_ = where.port;
  } else {
    door->port_ = -1;
  }
  if (door->port_ <= 0) {
    // The library does not say why; a listener of our own on the same
    // address does.
    const tts::Result<std::unique_ptr<Listener>> probe = Listener::Open(options.listen);
    return tts::Error::New("cannot listen on " + options.listen + (probe.ok() ? "" : ": " + probe.error().text()));
  }
  auto serving_ended = std::make_shared<std::atomic<bool>>(false);
  door->serving_ = std::thread([&server, serving_ended] {
    server.listen_after_bind();
    *serving_ended = true;
  });
  // The library's stop() does nothing until the serving thread has marked
  // the server running: a door stopped before that would never stop. A
  // serving thread that ended at once never marks it.
  while (!server.is_running() && !*serving_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server.is_running()) {
    door->serving_.join();
    return tts::Error::New("cannot serve on " + options.listen);
  }
  return door;
}

HttpDoor::~HttpDoor() { Stop(); }

void HttpDoor::Stop() {
  std::call_once(stop_once_, [this] {
    cut_off_ = true;
    server_->stop();
    if (serving_.joinable()) serving_.join();
  });
}

void HttpDoor::Route() {
  httplib::Server& server = *server_;
  // Errors the library answers itself (no such route, a body over the limit)
  // get the API's error shape too.
  server.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 404 && !Authorized(req)) {
      RefuseUnauthorized(res);
    } else if (res.status == 404) {
      SendError(res, ApiError{404, "no such endpoint: " + req.method + " " + req.path, "", "not_found"});
    } else if (res.status == 413) {
      SendError(res, ApiError{413, "the request body is larger than this service accepts", "", "request_too_large"});
    } else {
      SendError(res, ApiError{res.status, "the request could not be served", "", ""});
    }
  });
  server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    metrics_.RecordHttpRequest(RouteOf(req.path), res.status);
  });

  server.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
    const bool stopping = core_.stopping();
    res.status = stopping ? 503 : 200;
    res.set_content(stopping ? "{\"status\":\"stopping\"}" : "{\"status\":\"serving\"}", kJson);
  });
  server.Get("/metrics", Guard([this](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics_.Render(), "text/plain; version=0.0.4; charset=utf-8");
  }));
  server.Get("/v1/models", Guard([](const httplib::Request&, httplib::Response& res) {
    const nlohmann::json models = {
        {"object", "list"},
        {"data", {{{"id", "tts_server"}, {"object", "model"}, {"created", 0}, {"owned_by", "tts_server"}}}}};
    res.set_content(models.dump(), kJson);
  }));
  server.Get("/v1/audio/voices", Guard([this](const httplib::Request&, httplib::Response& res) {
    res.set_content(voices_body_, kJson);
  }));
  for (const WebAsset& asset : kWebAssets) {
    server.Get(asset.path, [&asset](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-cache");
      res.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.content_type);
    });
  }
  server.Post(kSpeechPath, Guard([this](const httplib::Request& req, httplib::Response& res) {
    std::variant<SpeechCall, ApiError> parsed = ParseSpeechBody(req.body);
    if (auto* error = std::get_if<ApiError>(&parsed)) {
      // Reported with what is known of a body that did not parse.
      core_.Begin(Door::kHttp, kSpeechPath, "", 0)
          ->End(tts::Error::Status(tts::StatusCode::kInvalidArgument, error->message), error->status, "-");
      SendError(res, *error);
      return;
    }
    auto call = std::make_shared<Call>(*this, std::move(std::get<SpeechCall>(parsed)));
    auto refuse = [&](const tts::Error& err, std::string param) {
      ApiError answer = ErrorForStatus(err);
      answer.param = std::move(param);
      call->End(answer.status, err);
      SendError(res, answer);
    };
    // The voice is checked first so that its error can name the field.
    if (tts::Result<int> rate = VoiceSampleRate(call->call().request.voice); !rate.ok()) {
      refuse(tts::Error::Status(tts::StatusCode::kInvalidArgument, rate.error().text()), "voice");
      return;
    }
    call->StartSpeaking();
    tts::Error err = call->WaitForStart();
    if (!err) err = call->MakeEncoder();
    if (err) {
      refuse(err, "");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        std::string(ContentType(call->call().format)),
        [call](size_t, httplib::DataSink& sink) { return call->Provide(sink); },
        [call](bool) { call->End(200, tts::Error()); });
  }));
}

bool HttpDoor::Authorized(const httplib::Request& req) const {
  return options_.api_key.empty() || BearerMatches(req.get_header_value("Authorization"), options_.api_key);
}

void HttpDoor::RefuseUnauthorized(httplib::Response& res) const {
  res.set_header("WWW-Authenticate", "Bearer");
  SendError(res, ApiError{401, "a valid API key is required: send the header \"Authorization: Bearer <key>\"", "",
                          "invalid_api_key"});
}

// The key is checked in the route's handler, after the library has read the
// request's body: a refusal before it would leave the body in the connection
// to be misread as the next request.
std::function<void(const httplib::Request&, httplib::Response&)> HttpDoor::Guard(
    std::function<void(const httplib::Request&, httplib::Response&)> handler) const {
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req)) {
      RefuseUnauthorized(res);
      return;
    }
    handler(req, res);
  };
}

}  // namespace tts_server::http
