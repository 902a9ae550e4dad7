#ifndef LLM_TTS_SERVER_APP_SERVER_APP_H_
#define LLM_TTS_SERVER_APP_SERVER_APP_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "llm/base/error.h"
#include "llm/base/flags.h"
#include "llm/base/logger.h"
#include "llm/tts_server/app/service.h"
#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/grpc/speech_server.h"
#include "llm/tts_server/http/http_door.h"

namespace tts_server {

// The largest -max_text_bytes: a request's body and a call's text stay
// within a few MiB however the service is configured.
inline constexpr int64_t kMaxTextBytesLimit = 1 << 20;

// A duration's seconds, as the command line gives them.
inline double SecondsOf(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000; }

// The synthesis workers by default: one per core.
int64_t DefaultWorkers();

// tts_server's options, each with its default: where a component has one
// (CoreConfig, ConnectionLimits, http::HttpDoorOptions), it is taken from
// there. CheckServerOptions says whether a set of them can run.
struct ServerOptions {
  std::string listen = "127.0.0.1:50051";
  std::string output_dir;  // empty: the system's temporary directory
  int64_t max_text_bytes = static_cast<int64_t>(CoreConfig{}.max_text_bytes);
  int64_t max_queue = CoreConfig{}.max_queue;
  int64_t max_calls_per_connection = CoreConfig{}.max_calls_per_connection;                  // 0: no limit
  int64_t max_calls_per_peer = CoreConfig{}.max_calls_per_peer;                              // 0: no limit
  int64_t max_live_sessions_per_connection = CoreConfig{}.max_live_sessions_per_connection;  // 0: no limit
  int64_t max_live_sessions_per_peer = CoreConfig{}.max_live_sessions_per_peer;              // 0: no limit
  double grace_period = 10;                                                                  // seconds
  // Connections (seconds; see ConnectionLimits). max_connection_age 0: no limit.
  double max_connection_age = 300;
  double max_connection_age_grace = 60;
  double keepalive_time = 60;
  double keepalive_timeout = 20;
  int64_t max_concurrent_streams = ConnectionLimits{}.max_concurrent_streams;
  double max_audio_seconds = 600;
  int64_t output_max_bytes = int64_t{1} << 30;
  double output_max_age = 3600;  // seconds
  int64_t grpc_memory_mb = static_cast<int64_t>(ConnectionLimits{}.memory_bytes >> 20);
  int64_t workers = DefaultWorkers();
  double stall_timeout = 30;          // seconds; 0: never
  std::string normalization = "off";  // the gRPC calls' reading of their text: off or auto
  std::vector<std::string> lexicons;  // files, in order of precedence (the last wins)
  double live_idle_timeout = SecondsOf(CoreConfig{}.live_idle_timeout);
  double worker_timeout = 10;                                // seconds
  std::string worker_program;                                // empty: tts_synthesis_worker beside this program
  std::string program;                                       // argv[0]
  std::string http_listen = http::HttpDoorOptions{}.listen;  // empty: no HTTP door
  std::string api_key_file;                                  // empty: HTTP requests need no key
  // The HTTP door's limits (see http::HttpDoorOptions); times in seconds.
  std::string http_allowed_hosts;                                          // empty: the listen host and loopback
  std::string http_cors_origins;                                           // empty: none
  int64_t http_max_connections = http::HttpDoorOptions{}.max_connections;  // 0: from RLIMIT_NOFILE
  int64_t http_max_connections_per_client = http::HttpDoorOptions{}.max_connections_per_client;
  int64_t http_max_header_bytes = static_cast<int64_t>(http::HttpDoorOptions{}.max_header_bytes);
  int64_t http_max_header_lines = http::HttpDoorOptions{}.max_header_lines;
  double http_header_timeout = SecondsOf(http::HttpDoorOptions{}.header_timeout);
  double http_body_timeout = SecondsOf(http::HttpDoorOptions{}.body_timeout);
  double http_idle_timeout = SecondsOf(http::HttpDoorOptions{}.idle_timeout);
  double http_write_timeout = SecondsOf(http::HttpDoorOptions{}.write_timeout);
};

// Parses tts_server's command line (program name first) with the client's
// option rules. Returns the options, or what to print and the exit status
// (0 after -h, 2 after a bad command line). Thread-safe.
std::variant<ServerOptions, tts::EarlyExit> ParseServerOptions(int argc, const char* const* argv);

// No error when `options` can run; otherwise an error naming the first
// option out of range (the connection limits and the HTTP door's options
// included). What the machine must have (the output directory, the worker
// program) is not checked here. Thread-safe.
tts::Error CheckServerOptions(const ServerOptions& options);

// The connection limits that `options` asks for, or an error naming the
// first option out of range. Thread-safe.
tts::Result<ConnectionLimits> ConnectionLimitsFrom(const ServerOptions& options);

// The HTTP door's options that `options` asks for (its key aside), or an
// error naming the first one out of range. Thread-safe.
tts::Result<http::HttpDoorOptions> HttpDoorOptionsFrom(const ServerOptions& options);

// The settings of the service's parts that `options` asks for, once
// CheckServerOptions has passed them (its error otherwise). Where files go
// (GrpcDoorConfig's output_dir and output_files) and the API key are left
// to the caller: they need the machine. Thread-safe.
tts::Result<ServiceSettings> ServiceSettingsFrom(const ServerOptions& options);

// Serves until SIGINT or SIGTERM, then stops accepting calls, lets calls in
// flight finish within the grace period, and returns 0. Bad option values
// (CheckServerOptions) or a failure to start end the process through
// log.Fatal (status 1). Blocks
// SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts); call it from main before any other thread exists.
int RunServer(const ServerOptions& options, tts::Logger& log);

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_APP_SERVER_APP_H_
