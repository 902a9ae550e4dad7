#ifndef LLM_TTS_SERVER_HTTP_HTTP_DOOR_OPTIONS_H_
#define LLM_TTS_SERVER_HTTP_HTTP_DOOR_OPTIONS_H_

#include <chrono>
#include <cstddef>
#include <string>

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

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_HTTP_DOOR_OPTIONS_H_
