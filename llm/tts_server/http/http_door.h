#ifndef LLM_TTS_SERVER_HTTP_HTTP_DOOR_H_
#define LLM_TTS_SERVER_HTTP_HTTP_DOOR_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "llm/base/error.h"
#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/http/http_door_options.h"
#include "llm/tts_server/metrics/service_metrics.h"

namespace tts_server::http {

class HttpListener;

// The service's HTTP door, on Boost.Beast: one thread serves every
// connection and every call, asynchronously; a speech call takes its audio
// when the pool has made some and when its last write completed.
//   POST /v1/audio/speech  speech in mp3, opus, aac, flac, wav, pcm, mulaw or alaw, sent
//                          as it is made (chunked; to HTTP/1.0 clients as
//                          a body that ends when the connection closes)
//   GET  /v1/audio/speech/live  a WebSocket of live speech (LiveSocket): text
//                          in pieces in, audio as it is made out
//   GET  /v1/audio/voices  the voices (ours and the aliases)
//   GET  /v1/models        the one model
//   GET  /healthz          200 while serving, 503 once stopping
//   GET  /metrics          Prometheus text format
//   GET  /, /app.js, /style.css   the web page
// Every request is screened on its header block (ScreenRequest) before any
// of its body is read. Errors answer {"error": {"message", "type", "param",
// "code"}}. Each speech call is a call of `core` (checks, admission, turns,
// the stop, and its record for the core's observers); the door adds the
// API's JSON, the key, encoding (on the door's thread), and the HTTP
// request counts in `metrics`. The text and the key are never logged.
class HttpDoor {
 public:
  // Starts listening and serving on a thread of its own. Borrows `core` and
  // `metrics`, which must outlive the door. Fails when the address is
  // malformed or cannot be bound (the cause, e.g. "address already in use").
  static tts::Result<std::unique_ptr<HttpDoor>> Start(const HttpDoorOptions& options, SpeechCore& core,
                                                      ServiceMetrics& metrics);

  // Stops at once if still running.
  ~HttpDoor();
  HttpDoor(const HttpDoor&) = delete;
  HttpDoor& operator=(const HttpDoor&) = delete;

  // The TCP port it listens on.
  int port() const { return port_; }
  // The connection limit in force.
  int max_connections() const { return max_connections_; }

  // Stops listening, closes every connection (cutting off any call left,
  // whose synthesis stops) and returns when the calls and the serving
  // thread have ended: within about a second, whatever the clients
  // do. While the core is stopping and before this, /healthz answers 503,
  // new speech calls 503 "the service is stopping", and answers close their
  // connection. Thread-safe; later calls do nothing.
  void Stop();

 private:
  HttpDoor(const HttpDoorOptions& options, SpeechCore& core, ServiceMetrics& metrics);

  // After a stop's close, the last connection has gone. Thread-safe.
  void ConnectionsGone();

  const HttpDoorOptions options_;
  SpeechCore& core_;
  ServiceMetrics& metrics_;
  int port_ = 0;
  int max_connections_ = 0;
  std::unique_ptr<HttpListener> listener_;
  std::atomic<bool> cut_off_{false};  // Stop has begun: calls end now
  std::once_flag stop_once_;
  std::mutex stop_mu_;
  std::condition_variable connections_done_;
  bool connections_gone_ = false;  // guarded by stop_mu_: after a stop's close, none is left
};

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_HTTP_DOOR_H_
