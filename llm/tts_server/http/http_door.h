#ifndef LLM_TTS_SERVER_HTTP_HTTP_DOOR_H_
#define LLM_TTS_SERVER_HTTP_HTTP_DOOR_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "llm/base/error.h"
#include "llm/base/logger.h"
#include "llm/tts_server/metrics/service_metrics.h"
#include "llm/tts_server/http/speech_source.h"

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
// Errors answer {"error": {"message", "type", "param", "code"}}. Each speech
// call is logged in one line like the gRPC calls', with interface=http, and
// counted in `metrics`; the text and the key are never logged.
class HttpDoor {
 public:
  // Starts listening and serving on a thread of its own. Borrows `source`,
  // `metrics` and `log`, which must outlive the door. Fails when the address
  // is malformed or cannot be bound (the cause, e.g. "address already in
  // use").
  static tts::Result<std::unique_ptr<HttpDoor>> Start(const HttpDoorOptions& options, SpeechSource& source,
                                                      ServiceMetrics& metrics, tts::Logger& log);

  // Stops at once if still running.
  ~HttpDoor();

  // The TCP port it listens on.
  int port() const { return port_; }

  // From now on /healthz answers 503 and new speech calls 503 "the service is
  // stopping"; calls in flight go on. Thread-safe.
  void BeginStop();

  // Waits until no speech call is in flight or `deadline` has passed; true
  // when none is left. Thread-safe.
  bool WaitForCalls(std::chrono::steady_clock::time_point deadline);

  // Stops listening, closes the connections (cutting off any call left) and
  // returns when the serving thread has ended. Thread-safe; later calls do
  // nothing.
  void Stop();

 private:
  class Call;
  HttpDoor(const HttpDoorOptions& options, SpeechSource& source, ServiceMetrics& metrics, tts::Logger& log);
  void Route();
  void CallEnded();
  bool Authorized(const httplib::Request& req) const;
  void RefuseUnauthorized(httplib::Response& res) const;
  std::function<void(const httplib::Request&, httplib::Response&)> Guard(
      std::function<void(const httplib::Request&, httplib::Response&)> handler) const;

  const HttpDoorOptions options_;
  SpeechSource& source_;
  ServiceMetrics& metrics_;
  tts::Logger& log_;
  std::unique_ptr<httplib::Server> server_;
  std::thread serving_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cut_off_{false};  // Stop has begun: calls end now
  std::once_flag stop_once_;

  std::mutex calls_mu_;
  std::condition_variable calls_done_;
  int calls_in_flight_ = 0;  // guarded by calls_mu_
};

// True when `header` is "Bearer <key>" (scheme case-insensitive), compared
// in time that does not depend on where the key differs. Pure.
bool BearerMatches(std::string_view header, std::string_view key);

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_HTTP_DOOR_H_
