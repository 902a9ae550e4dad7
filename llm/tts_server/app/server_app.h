#ifndef LLM_TTS_SERVER_APP_SERVER_APP_H_
#define LLM_TTS_SERVER_APP_SERVER_APP_H_

#include <cstdint>
#include <string>
#include <variant>

#include "llm/base/error.h"
#include "llm/base/flags.h"
#include "llm/base/logger.h"
#include "llm/tts_server/grpc/speech_server.h"
#include "llm/tts_server/http/http_door.h"

namespace tts_server {

// The largest -max_text_bytes: a request's body and a call's text stay
// within a few MiB however the service is configured.
inline constexpr int64_t kMaxTextBytesLimit = 1 << 20;

struct ServerOptions {
  std::string listen;
  std::string output_dir;  // empty: the system's temporary directory
  int64_t max_text_bytes = 0;
  int64_t max_queue = 0;
  int64_t max_calls_per_connection = 0;           // 0: no limit
  int64_t max_calls_per_peer = 0;                 // 0: no limit
  int64_t max_live_sessions_per_connection = 64;  // 0: no limit
  int64_t max_live_sessions_per_peer = 64;        // 0: no limit
  double grace_period = 0;                        // seconds
  // Connections (seconds; see ConnectionLimits). max_connection_age 0: no limit.
  double max_connection_age = 0;
  double max_connection_age_grace = 0;
  double keepalive_time = 0;
  double keepalive_timeout = 0;
  int64_t max_concurrent_streams = 0;
  double max_audio_seconds = 0;
  int64_t output_max_bytes = 0;
  double output_max_age = 0;  // seconds
  int64_t grpc_memory_mb = 0;
  int64_t workers = 0;
  double stall_timeout = 0;       // seconds; 0: never
  double live_idle_timeout = 30;  // seconds
  double worker_timeout = 0;      // seconds
  std::string worker_program;     // empty: tts_synthesis_worker beside this program
  std::string program;            // argv[0]
  std::string http_listen;        // empty: no HTTP door
  std::string api_key_file;       // empty: HTTP requests need no key
  // The HTTP door's limits (see http::HttpDoorOptions); times in seconds.
  std::string http_allowed_hosts;    // empty: the listen host and loopback
  std::string http_cors_origins;     // empty: none
  int64_t http_max_connections = 0;  // 0: from RLIMIT_NOFILE
  int64_t http_max_connections_per_client = 0;
  int64_t http_max_header_bytes = 0;
  int64_t http_max_header_lines = 0;
  double http_header_timeout = 0;
  double http_body_timeout = 0;
  double http_idle_timeout = 0;
  double http_write_timeout = 0;
};

// Parses tts_server's command line (program name first) with the client's
// option rules. Returns the options, or what to print and the exit status
// (0 after -h, 2 after a bad command line). Thread-safe.
std::variant<ServerOptions, tts::EarlyExit> ParseServerOptions(int argc, const char* const* argv);

// The connection limits that `options` asks for, or an error naming the
// first option out of range. Thread-safe.
tts::Result<ConnectionLimits> ConnectionLimitsFrom(const ServerOptions& options);

// The HTTP door's options that `options` asks for (its key aside), or an
// error naming the first one out of range. Thread-safe.
tts::Result<http::HttpDoorOptions> HttpDoorOptionsFrom(const ServerOptions& options);

// Serves until SIGINT or SIGTERM, then stops accepting calls, lets calls in
// flight finish within the grace period, and returns 0. Bad option values or
// a failure to start end the process through log.Fatal (status 1). Blocks
// SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts); call it from main before any other thread exists.
int RunServer(const ServerOptions& options, tts::Logger& log);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_APP_SERVER_APP_H_
