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
#include "llm/tts_server/metrics/service_metrics.h"

namespace tts_server::http {

struct HttpDoorOptions {
  // "host:port" or "[v6]:port"; port 0 picks a free port.
  std::string listen = "127.0.0.1:8080";
  // When not empty, every request but GET /healthz and the page's own files
  // must carry "Authorization: Bearer <api_key>".
  std::string api_key;
  // Longest request body accepted, counted as it arrives whatever its
  // framing; a declared longer one is answered 413 before it is read. Also
  // the longest message of a live speech session, and the most text it
  // reads ahead of its call.
  size_t max_body_bytes = 1 << 20;
  // The Host names answered (see HostList::Parse); empty: the default.
  std::string allowed_hosts;
  // Origins whose pages may call the door (CORS); empty: none.
  std::string cors_origins;
  // A request's header block: at most this many bytes and header lines
  // (431 beyond), all of it within header_timeout of its first byte; its
  // body within body_timeout. A connection waits idle_timeout for the next
  // request and write_timeout for each write of the answer; then it is
  // closed. A live speech session waits header_timeout for its start
  // message, and write_timeout for each message it writes.
  size_t max_header_bytes = 16 * 1024;
  int max_header_lines = 100;
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds body_timeout{30000};
  std::chrono::milliseconds idle_timeout{5000};
  std::chrono::milliseconds write_timeout{30000};
  // Connections open at once, in all (0: DefaultMaxConnections()) and from
  // one client address (0: no limit of its own). At a limit the oldest
  // connection waiting for a request is closed to make room; when there is
  // none, the new connection is answered 503 and closed.
  int max_connections = 0;
  int max_connections_per_client = 128;
  // Audio buffered per call (a live session's too) between synthesis and a
  // slow network, in seconds; synthesis waits when it is full.
  double buffer_seconds = 10;
};

// The connection limit that leaves descriptors to the rest of the service
// (the gRPC door, the workers' pipes, files): the soft RLIMIT_NOFILE less a
// quarter of it (at least 256), between 16 and 10000. Thread-safe.
int DefaultMaxConnections();

// The service's HTTP door, on Boost.Beast: one thread serves every
// connection and every call, asynchronously; a speech call takes its audio
// when the pool has made some and when its last write completed.
//   POST /v1/audio/speech  speech in mp3, opus, aac, flac, wav or pcm, sent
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
  class Server;
  class Connection;
  HttpDoor(const HttpDoorOptions& options, SpeechCore& core, ServiceMetrics& metrics);

  // After a stop's close, the last connection has gone. Thread-safe.
  void ConnectionsGone();

  const HttpDoorOptions options_;
  SpeechCore& core_;
  ServiceMetrics& metrics_;
  int port_ = 0;
  int max_connections_ = 0;
  std::unique_ptr<Server> server_;
  std::atomic<bool> cut_off_{false};  // Stop has begun: calls end now
  std::once_flag stop_once_;
  std::mutex stop_mu_;
  std::condition_variable connections_done_;
  bool connections_gone_ = false;  // guarded by stop_mu_: after a stop's close, none is left
};

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_HTTP_DOOR_H_
