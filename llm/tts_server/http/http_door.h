#ifndef LLM_TTS_SERVER_HTTP_HTTP_DOOR_H_
#define LLM_TTS_SERVER_HTTP_HTTP_DOOR_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "llm/base/error.h"
#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/metrics/service_metrics.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace tts_server::http {

struct HttpDoorOptions {
  // "host:port" or "[v6]:port"; port 0 picks a free port.
  std::string listen = "127.0.0.1:8080";
  // When not empty, every request but GET /healthz and the page's own files
  // must carry "Authorization: Bearer <api_key>".
  std::string api_key;
  // Longest request body accepted; longer ones are answered 413.
  size_t max_body_bytes = 1 << 20;
  // A connection is closed when a read waits longer than read_timeout (a
  // slow or stalled sender), a write waits longer than write_timeout (a
  // client that stopped reading its audio), or it sits idle between requests
  // longer than idle_timeout.
  std::chrono::seconds read_timeout{10};
  std::chrono::seconds write_timeout{30};
  std::chrono::seconds idle_timeout{5};
  // Connections served at once; later ones wait to be accepted.
  int max_connections = 64;
  // Audio buffered per call between synthesis and a slow network, in
  // seconds; synthesis waits when it is full.
  double buffer_seconds = 10;
};

// The service's HTTP door, on cpp-httplib:
//   POST /v1/audio/speech  speech in mp3, opus, aac, flac, wav or pcm, sent
//                          with chunked transfer encoding as it is made
//   GET  /v1/audio/voices  the voices (ours and the aliases)
//   GET  /v1/models        the one model
//   GET  /healthz          200 while serving, 503 once stopping
//   GET  /metrics          Prometheus text format
//   GET  /, /app.js, /style.css   the web page
// Errors answer {"error": {"message", "type", "param", "code"}}. The door
// is an adapter: each speech call is a call of `core` (checks, admission,
// turns, the stop, and its record for the core's observers: the log line,
// with interface=http, and the metrics); the door adds the API's JSON, the
// key, encoding, and the HTTP request counts in `metrics`. The text and the
// key are never logged.
class HttpDoor {
 public:
  // Starts listening and serving on a thread of its own. Borrows `core` and
  // `metrics`, which must outlive the door. Fails when the address is
  // malformed or cannot be bound (the cause, e.g. "address already in use").
  static tts::Result<std::unique_ptr<HttpDoor>> Start(const HttpDoorOptions& options, SpeechCore& core,
                                                      ServiceMetrics& metrics);

  // Stops at once if still running.
  ~HttpDoor();

  // The TCP port it listens on.
  int port() const { return port_; }

  // Stops listening, closes the connections (cutting off any call left) and
  // returns when the serving thread has ended. While the core is stopping
  // and before this, /healthz answers 503 and new speech calls 503 "the
  // service is stopping". Thread-safe; later calls do nothing.
  void Stop();

 private:
  class Call;
  HttpDoor(const HttpDoorOptions& options, SpeechCore& core, ServiceMetrics& metrics);
  void Route();
  bool Authorized(const httplib::Request& req) const;
  void RefuseUnauthorized(httplib::Response& res) const;
  std::function<void(const httplib::Request&, httplib::Response&)> Guard(
      std::function<void(const httplib::Request&, httplib::Response&)> handler) const;

  const HttpDoorOptions options_;
  SpeechCore& core_;
  ServiceMetrics& metrics_;
  const std::string voices_body_;  // GET /v1/audio/voices, built once
  std::unique_ptr<httplib::Server> server_;
  std::thread serving_;
  int port_ = 0;
  std::atomic<bool> cut_off_{false};  // Stop has begun: calls end now
  std::once_flag stop_once_;
};

// True when `header` is "Bearer <key>" (scheme case-insensitive), compared
// in time that does not depend on where the key differs. Pure.
bool BearerMatches(std::string_view header, std::string_view key);

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_HTTP_DOOR_H_
