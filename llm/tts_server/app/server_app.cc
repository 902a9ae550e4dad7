/*
 * Turns the tts_server command line into checked settings and serves from them until a signal ends
 * the run. Parsing fills a ServerOptions with wide, raw values; range checks then reject what does
 * not fit, and only after that are the values narrowed into the structs the core and the two doors
 * take. The conversions for connection limits and the HTTP door also serve as their checks, so
 * those ranges are written once. RunServer adds what depends on the machine: directory, key,
 * lexicons, worker program. There, signals are blocked before threads start, and what the service
 * points to is declared before it, so it is destroyed later.
 */
#include "llm/tts_server/app/server_app.h"

#include "llm/tts_server/app/lexicon_reloader.h"
#include "llm/tts_server/app/memory_trimmer.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "llm/base/format.h"
#include "llm/base/wav_file.h"
#include "llm/tts_server/workers/worker_process.h"

namespace tts_server {
namespace {

// The key in `path`: its content without surrounding white space. Ends the
// process through log.Fatal when it cannot be read or is empty; the key
// itself is never printed.
std::string ReadApiKey(const std::string& path, tts::Logger& log) {
  // Binary mode keeps the bytes as they are in the file; line ends are dropped by the trimming
  // below, not by the stream.
  std::ifstream in(path, std::ios::binary);
  if (!in) log.Fatal("api_key_file " + tts::Quote(path) + " cannot be read");
  std::ostringstream content;
  content << in.rdbuf();
  std::string key = content.str();
  // The same four characters are trimmed at both ends, while white space inside the key stays.
  const size_t begin = key.find_first_not_of(" \t\r\n");
  // Reached both for an empty file and for one with nothing but white space. It has to come before
  // the substr, which throws when its start is npos.
  if (begin == std::string::npos) log.Fatal("api_key_file " + tts::Quote(path) + " holds no key");
  // Since begin was found, the search from the end finds a character too, at begin or later. For
  // two spaces, "abc" and a newline, begin is 2 and the last index is 4, so the length is 4 - 2 +
  // 1 = 3.
  key = key.substr(begin, key.find_last_not_of(" \t\r\n") - begin + 1);
  return key;
}

// An option given once per value: each occurrence adds one.
class StringListValue final : public tts::FlagValue {
 public:
  // The vector is borrowed, not owned: it must stay at the same address for as long as values may
  // be set.
  explicit StringListValue(std::vector<std::string>* target) : target_(target) {}
  // Accepts whatever text it gets, duplicates included, and keeps the order of the command line,
  // on which the precedence of lexicons rests. The files are opened later, in RunServer, so a
  // wrong path is not an error of parsing.
  tts::Error Set(std::string_view text) override {
    target_->emplace_back(text);
    return tts::Error();
  }
  bool IsBoolean() const override { return false; }
  std::string_view TypeWord() const override { return "file"; }
  std::optional<std::string> DefaultForUsage() const override { return std::nullopt; }

 private:
  std::vector<std::string>* target_;
};

}  // namespace

// Each registration ties an option to a field of the local `options`: the field's present value
// goes in as the default and its address as the place to write. A new option therefore needs its
// default in ServerOptions only. Values are not checked against their ranges here;
// CheckServerOptions does that, so a result of this function may still be one that cannot run.
std::variant<ServerOptions, tts::EarlyExit> ParseServerOptions(int argc, const char* const* argv) {
  ServerOptions options;
  // An empty argv is legal for a process, so argv[0] is read only when argc says it is there.
  tts::FlagSet flags(argc > 0 ? argv[0] : "tts_server");
  flags.AddString("listen", "address to listen on: host:port, or unix:/path/to/socket (loopback by default)",
                  options.listen, &options.listen);
  flags.AddString("output_dir", "directory for the files of GenerateTTSLocalFile (default: $TMPDIR or /tmp)",
                  options.output_dir, &options.output_dir);
  flags.AddInt("max_text_bytes", "longest text accepted, in bytes", options.max_text_bytes, &options.max_text_bytes);
  flags.AddFloat("max_audio_seconds", "longest audio a GenerateTTSLocalFile file may hold, in seconds",
                 options.max_audio_seconds, &options.max_audio_seconds);
  flags.AddInt("output_max_bytes", "total size of the files GenerateTTSLocalFile keeps; past it the oldest are removed",
               options.output_max_bytes, &options.output_max_bytes);
  flags.AddFloat("output_max_age", "seconds a GenerateTTSLocalFile file is kept before it is removed",
                 options.output_max_age, &options.output_max_age);
  flags.AddInt("workers", "synthesis worker processes: calls synthesized at the same moment (default: cores)",
               options.workers, &options.workers);
  flags.AddInt("max_queue", "calls that may be in progress beyond one per worker, waiting their turn; more are refused",
               options.max_queue, &options.max_queue);
  flags.AddInt("max_calls_per_connection",
               "calls one gRPC connection may have in progress, stalled ones included (0: no limit)",
               options.max_calls_per_connection, &options.max_calls_per_connection);
  flags.AddInt("max_calls_per_peer",
               "calls one client address may have in progress on either door (0: no limit; behind a proxy every "
               "call comes from the proxy's address)",
               options.max_calls_per_peer, &options.max_calls_per_peer);
  flags.AddInt("max_live_sessions_per_connection",
               "live sessions one gRPC connection may have open, idle or not (0: no limit); a live session holds a "
               "place only while it has text to speak",
               options.max_live_sessions_per_connection, &options.max_live_sessions_per_connection);
  flags.AddInt("max_live_sessions_per_peer",
               "live sessions one client address may have open on either door, idle or not (0: no limit; behind a "
               "proxy every session comes from the proxy's address)",
               options.max_live_sessions_per_peer, &options.max_live_sessions_per_peer);
  flags.AddFloat("stall_timeout", "seconds a streaming client may read nothing before its call is cancelled (0: never)",
                 options.stall_timeout, &options.stall_timeout);
  // Goes through the general Add because the option may be repeated. The flag set takes ownership
  // of the value object, which in turn only points at options.lexicons.
  flags.Add("lexicon",
            "a pronunciation lexicon (the line format or PLS; repeatable, a later file's entry wins), applied to "
            "every call's text; reloaded on SIGHUP and when a file changes",
            std::make_unique<StringListValue>(&options.lexicons));
  flags.AddString("normalization",
                  "how the gRPC speech calls read their text: off (as sent) or auto (as a screen shows it: markdown, "
                  "emoji, addresses, numbers, money, dates read as a person reads them aloud)",
                  options.normalization, &options.normalization);
  flags.AddFloat("live_idle_timeout",
                 "seconds a live call may go without new text, while its text goes on, before it ends "
                 "(flushes and empty pieces do not count)",
                 options.live_idle_timeout, &options.live_idle_timeout);
  flags.AddFloat("worker_timeout", "seconds a synthesis worker may go without answering before it is replaced",
                 options.worker_timeout, &options.worker_timeout);
  flags.AddString("worker_program", "the synthesis worker (default: tts_synthesis_worker beside tts_server)",
                  options.worker_program, &options.worker_program);
  flags.AddFloat("grace_period", "seconds that calls in flight get to finish after SIGINT or SIGTERM",
                 options.grace_period, &options.grace_period);
  flags.AddString("http_listen", "address of the HTTP door, host:port (empty: no HTTP door)", options.http_listen,
                  &options.http_listen);
  flags.AddString("api_key_file",
                  "file holding the key HTTP requests must send as \"Authorization: Bearer <key>\" (default: none)",
                  options.api_key_file, &options.api_key_file);
  flags.AddString("http_allowed_hosts",
                  "comma-separated names and addresses the HTTP door answers to in the Host header, * for any "
                  "(default: the -http_listen host, localhost and the loopback addresses)",
                  options.http_allowed_hosts, &options.http_allowed_hosts);
  flags.AddString("http_cors_origins",
                  "comma-separated origins whose web pages may call the HTTP door, * for any (default: none)",
                  options.http_cors_origins, &options.http_cors_origins);
  flags.AddInt("http_max_connections",
               "HTTP connections open at once (0: the descriptor limit less a quarter, at least 256)",
               options.http_max_connections, &options.http_max_connections);
  flags.AddInt("http_max_connections_per_client", "HTTP connections open at once from one address (0: no limit)",
               options.http_max_connections_per_client, &options.http_max_connections_per_client);
  flags.AddInt("http_max_header_bytes", "largest HTTP request header block, in bytes", options.http_max_header_bytes,
               &options.http_max_header_bytes);
  flags.AddInt("http_max_header_lines", "most header lines in an HTTP request", options.http_max_header_lines,
               &options.http_max_header_lines);
  flags.AddFloat("http_header_timeout", "seconds an HTTP request's whole header block may take to arrive",
                 options.http_header_timeout, &options.http_header_timeout);
  flags.AddFloat("http_body_timeout", "seconds an HTTP request's whole body may take to arrive",
                 options.http_body_timeout, &options.http_body_timeout);
  flags.AddFloat("http_idle_timeout", "seconds an HTTP connection may wait for its next request",
                 options.http_idle_timeout, &options.http_idle_timeout);
  flags.AddFloat("http_write_timeout", "seconds one write of an HTTP answer may wait for a client that does not read",
                 options.http_write_timeout, &options.http_write_timeout);
  flags.AddFloat("max_connection_age",
                 "seconds after which a connection is asked to go away, so that clients spread "
                 "over new replicas (0: never)",
                 options.max_connection_age, &options.max_connection_age);
  flags.AddFloat("max_connection_age_grace", "seconds that calls in flight on such a connection get to finish",
                 options.max_connection_age_grace, &options.max_connection_age_grace);
  flags.AddFloat("keepalive_time", "seconds of silence on a connection after which the server pings it",
                 options.keepalive_time, &options.keepalive_time);
  flags.AddFloat("keepalive_timeout", "seconds to wait for the answer to a ping before closing",
                 options.keepalive_timeout, &options.keepalive_timeout);
  flags.AddInt("max_concurrent_streams", "gRPC calls one connection may have open at once",
               options.max_concurrent_streams, &options.max_concurrent_streams);
  flags.AddInt("grpc_memory_mb", "memory gRPC may take for its connections and buffers, in MiB", options.grpc_memory_mb,
               &options.grpc_memory_mb);
  // Kept for DefaultWorkerProgram, which falls back on it to find the directory of the running
  // program.
  options.program = argc > 0 ? argv[0] : "tts_server";
  // Skips the program name when there is one. With argc 3 the range runs from argv + 1 to argv +
  // 3, two arguments; with argc 0 it starts and ends at argv, so the list is empty instead of
  // starting past the end.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  tts::ParseOutcome outcome = flags.Parse(args);
  if (!outcome.ok()) return outcome.exit;
  // The fields were written through pointers into this local, so it may be moved into the result
  // only now, after Parse has returned.
  return options;
}

// hardware_concurrency may return 0 when the number of cores is not known; the maximum turns that
// into one worker, the least that CheckServerOptions accepts.
int64_t DefaultWorkers() { return std::max(1u, std::thread::hardware_concurrency()); }

// The checks run in a fixed order and stop at the first failure, so a command line with several
// bad values reports one of them at a time. The upper bounds are as important as the lower ones:
// later code casts these values to narrower types without looking again.
tts::Error CheckServerOptions(const ServerOptions& options) {
  if (options.max_text_bytes < 1 || options.max_text_bytes > kMaxTextBytesLimit) {
    return tts::Error::New("max_text_bytes must be between 1 and " + std::to_string(kMaxTextBytesLimit));
  }
  // INT_MAX is the bound because ServiceSettingsFrom casts this value, and the four limits below,
  // to int. Without it, 4294967296 would typically come out as 0, which for those four limits
  // means no limit at all.
  if (options.max_queue < 0 || options.max_queue > INT_MAX) return tts::Error::New("max_queue must be 0 or more");
  if (options.max_calls_per_connection < 0 || options.max_calls_per_connection > INT_MAX) {
    return tts::Error::New("max_calls_per_connection must be 0 or more");
  }
  if (options.max_calls_per_peer < 0 || options.max_calls_per_peer > INT_MAX) {
    return tts::Error::New("max_calls_per_peer must be 0 or more");
  }
  if (options.max_live_sessions_per_connection < 0 || options.max_live_sessions_per_connection > INT_MAX) {
    return tts::Error::New("max_live_sessions_per_connection must be 0 or more");
  }
  if (options.max_live_sessions_per_peer < 0 || options.max_live_sessions_per_peer > INT_MAX) {
    return tts::Error::New("max_live_sessions_per_peer must be 0 or more");
  }
  // Written as a negated "inside the range" so that NaN is refused: each comparison with NaN is
  // false, which makes the whole condition true. The form "below 1 or above 86400" would let it
  // through. The other checks of floating-point options follow the same pattern.
  if (!(options.max_audio_seconds >= 1 && options.max_audio_seconds <= 86400)) {
    return tts::Error::New("max_audio_seconds must be between 1 and 86400");
  }
  // No upper bound is needed: RunServer casts the value to uint64_t, which holds every positive
  // int64_t.
  if (options.output_max_bytes < 1) return tts::Error::New("output_max_bytes must be at least 1");
  // The least value of 1 matters because RunServer cuts the age down to whole seconds: 1.9 becomes
  // 1, but anything below 1 would become 0.
  if (!(options.output_max_age >= 1 && options.output_max_age <= 365 * 86400)) {
    return tts::Error::New("output_max_age must be between 1 and 31536000 seconds");
  }
  if (!(options.grace_period >= 0 && options.grace_period <= 3600)) {
    return tts::Error::New("grace_period must be between 0 and 3600 seconds");
  }
  // Only the error is of interest here and the converted limits are dropped; ServiceSettingsFrom
  // converts again to get them.
  if (tts::Result<ConnectionLimits> limits = ConnectionLimitsFrom(options); !limits.ok()) return limits.error();
  // Runs even when http_listen is empty, so an HTTP option out of range stops the start of a
  // server without an HTTP door as well.
  if (tts::Result<http::HttpDoorOptions> door = HttpDoorOptionsFrom(options); !door.ok()) return door.error();
  if (options.workers < 1 || options.workers > 1024) return tts::Error::New("workers must be between 1 and 1024");
  if (!(options.stall_timeout >= 0 && options.stall_timeout <= 86400)) {
    return tts::Error::New("stall_timeout must be between 0 and 86400 seconds");
  }
  // Only these two exact spellings pass, which lets ServiceSettingsFrom treat whatever is not
  // "auto" as off.
  if (options.normalization != "off" && options.normalization != "auto") {
    return tts::Error::New("normalization must be off or auto");
  }
  if (!(options.live_idle_timeout > 0 && options.live_idle_timeout <= 86400)) {
    return tts::Error::New("live_idle_timeout must be more than 0 and at most 86400 seconds");
  }
  if (!(options.worker_timeout > 0 && options.worker_timeout <= 3600)) {
    return tts::Error::New("worker_timeout must be more than 0 and at most 3600 seconds");
  }
  return tts::Error();
}

// Checks and converts in one pass. The limits are returned only when every setting has passed, so
// a caller does not see a half-filled result.
tts::Result<ConnectionLimits> ConnectionLimitsFrom(const ServerOptions& options) {
  // gRPC takes milliseconds as an int: a day is far below its limit and far
  // above any sensible setting.
  constexpr double kDay = 86400;
  // One row for each duration: the option's name for the message, its value, the least value
  // allowed, and the field that receives it in milliseconds.
  struct Setting {
    const char* name;
    double seconds;
    double min;
    std::chrono::milliseconds* target;
  };
  // Has to exist before the table, whose rows point into it.
  ConnectionLimits limits;
  // A least value of 0 lets the two age settings be zero, while the keepalive times must be at
  // least one second. A new duration needs only a row here, as the loop does the check, the
  // message and the conversion.
  const Setting settings[] = {
      {"max_connection_age", options.max_connection_age, 0, &limits.max_age},
      {"max_connection_age_grace", options.max_connection_age_grace, 0, &limits.max_age_grace},
      {"keepalive_time", options.keepalive_time, 1, &limits.keepalive_time},
      {"keepalive_timeout", options.keepalive_timeout, 1, &limits.keepalive_timeout},
  };
  for (const Setting& s : settings) {
    // The range is checked before the conversion below, because casting a NaN or a double too
    // large for int64_t is undefined. The cast drops fractions of a millisecond: 1.5 seconds gives
    // 1500, and 0.0015 gives 1.
    if (!(s.seconds >= s.min && s.seconds <= kDay)) {
      return tts::Error::New(std::string(s.name) + " must be between " + tts::FormatShortest(s.min) + " and " +
                             tts::FormatShortest(kDay) + " seconds");
    }
    *s.target = std::chrono::milliseconds(static_cast<int64_t>(s.seconds * 1000));
  }
  if (options.max_concurrent_streams < 1 || options.max_concurrent_streams > 10000) {
    return tts::Error::New("max_concurrent_streams must be between 1 and 10000");
  }
  if (options.grpc_memory_mb < 16 || options.grpc_memory_mb > 65536) {
    return tts::Error::New("grpc_memory_mb must be between 16 and 65536");
  }
  // The bounds above make both casts lossless: the stream count fits an int, and the memory size
  // is positive before it becomes unsigned. The shift turns MiB into bytes, so 16 gives 16777216.
  limits.max_concurrent_streams = static_cast<int>(options.max_concurrent_streams);
  limits.memory_bytes = static_cast<size_t>(options.grpc_memory_mb) << 20;
  // Below a millisecond, gRPC would read 0 as "no limit".
  if (options.max_connection_age > 0 && limits.max_age.count() == 0) {
    // Catches a positive age that the conversion cut to zero: 0.0005 seconds is half a millisecond
    // and becomes 0. An age of exactly 0 does not come here and keeps its meaning of no limit.
    return tts::Error::New("max_connection_age must be 0 or at least 0.001 seconds");
  }
  return limits;
}

// Addresses, hosts and origins are copied as text without a check; counts and times are checked
// against their ranges. The API key is not set here, since RunServer reads it from its file.
tts::Result<http::HttpDoorOptions> HttpDoorOptionsFrom(const ServerOptions& options) {
  // The body limit below follows from max_text_bytes, clamped because this function can be called
  // without CheckServerOptions having run. At the largest text, 1048576 bytes, it is 1048576 * 6 +
  // 65536 = 6356992 bytes.
  http::HttpDoorOptions door;
  door.listen = options.http_listen;
  door.allowed_hosts = options.http_allowed_hosts;
  door.cors_origins = options.http_cors_origins;
  // The text escaped in JSON (at most six bytes a byte), and the other fields.
  door.max_body_bytes =
      static_cast<size_t>(std::clamp<int64_t>(options.max_text_bytes, 1, kMaxTextBytesLimit)) * 6 + 65536;
  // One row for each whole-number option, with both bounds inclusive.
  struct Count {
    const char* name;
    int64_t value;
    int64_t min;
    int64_t max;
  };
  // Every upper bound here fits an int, which the casts after the loop depend on; raising one past
  // INT_MAX would break them. The two connection counts may be 0, which has a meaning of its own,
  // while the header limits may not.
  const Count counts[] = {
      {"http_max_connections", options.http_max_connections, 0, 1000000},
      {"http_max_connections_per_client", options.http_max_connections_per_client, 0, 1000000},
      {"http_max_header_bytes", options.http_max_header_bytes, 1024, 1 << 20},
      {"http_max_header_lines", options.http_max_header_lines, 8, 10000},
  };
  for (const Count& c : counts) {
    if (c.value < c.min || c.value > c.max) {
      return tts::Error::New(std::string(c.name) + " must be between " + std::to_string(c.min) + " and " +
                             std::to_string(c.max));
    }
  }
  // These casts must stay after the loop, which has by now refused negative and oversized values.
  door.max_connections = static_cast<int>(options.http_max_connections);
  door.max_connections_per_client = static_cast<int>(options.http_max_connections_per_client);
  door.max_header_bytes = static_cast<size_t>(options.http_max_header_bytes);
  door.max_header_lines = static_cast<int>(options.http_max_header_lines);
  // Same scheme as the counts, but the bounds are shared by all rows and so stand in the loop.
  struct Time {
    const char* name;
    double seconds;
    std::chrono::milliseconds* target;
  };
  const Time times[] = {
      {"http_header_timeout", options.http_header_timeout, &door.header_timeout},
      {"http_body_timeout", options.http_body_timeout, &door.body_timeout},
      {"http_idle_timeout", options.http_idle_timeout, &door.idle_timeout},
      {"http_write_timeout", options.http_write_timeout, &door.write_timeout},
  };
  for (const Time& t : times) {
    // The least value, 0.01 seconds, is 10 milliseconds, so the cut to whole milliseconds cannot
    // turn an accepted time into 0. Unlike some connection settings, none of these accepts 0 as
    // "never".
    if (!(t.seconds >= 0.01 && t.seconds <= 3600)) {
      return tts::Error::New(std::string(t.name) + " must be between 0.01 and 3600 seconds");
    }
    *t.target = std::chrono::milliseconds(static_cast<int64_t>(t.seconds * 1000));
  }
  return door;
}

namespace {

// tts_synthesis_worker in the directory of the running program (`argv0`
// where the system cannot say).
std::string DefaultWorkerProgram(const std::string& argv0) {
  // Used as it stands when the link below cannot be read.
  std::string self = argv0;
  char path[PATH_MAX];
  // readlink does not end the text with a null character, so the string is built from the returned
  // length. A failure gives -1 and leaves argv0 in place.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) self.assign(path, static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  // "/opt/tts/tts_server" gives "/opt/tts/tts_synthesis_worker". A name without a slash, possible
  // only with the argv0 fallback, gives "./tts_synthesis_worker", which is looked up in the
  // current directory.
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/tts_synthesis_worker";
}

}  // namespace

// The check comes first because the casts below rely on its ranges. The lexicons, like the output
// files and the key, are not filled in here; RunServer adds them to the result.
tts::Result<ServiceSettings> ServiceSettingsFrom(const ServerOptions& options) {
  if (tts::Error err = CheckServerOptions(options)) return err;
  ServiceSettings settings;
  settings.workers = static_cast<int>(options.workers);
  settings.core =
      CoreConfig{.max_text_bytes = static_cast<size_t>(options.max_text_bytes),
                 .max_queue = static_cast<int>(options.max_queue),
                 .max_calls_per_connection = static_cast<int>(options.max_calls_per_connection),
                 .max_calls_per_peer = static_cast<int>(options.max_calls_per_peer),
                 .live_idle_timeout = std::chrono::milliseconds(static_cast<int64_t>(options.live_idle_timeout * 1000)),
                 .max_live_sessions_per_connection = static_cast<int>(options.max_live_sessions_per_connection),
                 .max_live_sessions_per_peer = static_cast<int>(options.max_live_sessions_per_peer)};
  settings.listen = options.listen;
  settings.grpc.max_audio_seconds = options.max_audio_seconds;
  // Seconds become whole milliseconds, cut and not rounded: 2.5 gives 2500. A value of 0 stays 0
  // and keeps its meaning of never.
  settings.grpc.stall_timeout = std::chrono::milliseconds(static_cast<int64_t>(options.stall_timeout * 1000));
  settings.grpc.normalization = options.normalization == "auto" ? Normalization::kAuto : Normalization::kOff;
  // Repeats a conversion that CheckServerOptions has just run on the same options, this time for
  // its result.
  tts::Result<ConnectionLimits> limits = ConnectionLimitsFrom(options);
  if (!limits.ok()) return limits.error();
  settings.limits = *limits;
  // settings.http stays empty without a listen address. RunServer tests it before it stores the
  // key.
  if (!options.http_listen.empty()) {
    tts::Result<http::HttpDoorOptions> door = HttpDoorOptionsFrom(options);
    if (!door.ok()) return door.error();
    settings.http = *door;
  }
  return settings;
}

// Each failure during the start goes to log.Fatal, which ends the process; that is why the code
// after it uses results without a further test. What the options alone can decide is checked
// first, then the directory and the key, and only then are threads and workers started.
int RunServer(const ServerOptions& options, tts::Logger& log) {
  tts::Result<ServiceSettings> checked = ServiceSettingsFrom(options);
  if (!checked.ok()) log.Fatal(checked.error().text());
  ServiceSettings settings = std::move(checked).value();
  const std::string worker_program =
      options.worker_program.empty() ? DefaultWorkerProgram(options.program) : options.worker_program;
  const std::string dir = options.output_dir.empty() ? tts::TempDirectory() : options.output_dir;
  // realpath writes up to PATH_MAX bytes into the buffer it is given, so this size is required.
  char resolved[PATH_MAX];
  struct stat st;
  // The order of the tests matters: `resolved` is filled only if realpath succeeds, and `st` only
  // if stat does. realpath also fails for a path that does not exist, so the directory is not
  // created here.
  if (realpath(dir.c_str(), resolved) == nullptr || stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    log.Fatal("output_dir " + tts::Quote(dir) + " is not a directory");
  }
  // Stores the absolute path with symbolic links resolved, so that a relative -output_dir does not
  // depend on the working directory later on.
  settings.grpc.output_dir = resolved;
  // The key file is opened only when there is an HTTP door; without one the option has no effect,
  // and a missing file does not stop the start.
  if (settings.http && !options.api_key_file.empty()) settings.http->api_key = ReadApiKey(options.api_key_file, log);

  // Signals are taken by a thread of ours with sigwait; every other thread
  // (gRPC's included) inherits the mask and never sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // Must stay ahead of everything below that starts a thread, since a thread copies the mask of
  // its creator. In a thread that did not block them, these signals would take their default
  // action and end the process at once. One that arrives during the start stays pending until the
  // stopper thread waits for it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The lexicons, checked now: a bad file stops the start, naming its line.
  std::unique_ptr<LexiconHolder> lexicons;
  // Declared after `lexicons` because it works on that holder and so has to be destroyed first. It
  // stays empty when no lexicon was given, which the SIGHUP handling tests.
  std::optional<LexiconReloader> reloader;
  if (!options.lexicons.empty()) {
    tts::Result<std::unique_ptr<LexiconHolder>> opened = LexiconHolder::Open(options.lexicons);
    if (!opened.ok()) log.Fatal(opened.error().text());
    lexicons = std::move(*opened);
    // A plain pointer: `lexicons` keeps the ownership and has to outlive the service, which it
    // does as it is declared earlier.
    settings.core.lexicons = lexicons.get();
    reloader.emplace(*lexicons, SteadyClock(), log);
    log.Print("lexicons: " + std::to_string(lexicons->Current()->entries().size()) + " entries from " +
              std::to_string(options.lexicons.size()) + " file" + (options.lexicons.size() == 1 ? "" : "s"));
  }

  // What bursts of connections and streams leave in the allocator goes back
  // to the system within a second; not more often, since each trim stalls
  // the allocator (up to half a second after a flood).
  MemoryTrimmer trimmer(std::chrono::milliseconds(1000), 16 << 20);

  // Stands before the service because the settings carry its address; the service is gone before
  // this object is destroyed.
  OutputFiles output_files(static_cast<uint64_t>(options.output_max_bytes),
                           std::chrono::seconds(static_cast<int64_t>(options.output_max_age)), log);
  settings.grpc.output_files = &output_files;
  // The workers do all synthesis, in processes of their own; this process
  // links no engine.
  tts::Result<std::unique_ptr<Service>> started = Service::Start(
      settings,
      WorkerProcesses({worker_program}, std::chrono::milliseconds(static_cast<int64_t>(options.worker_timeout * 1000))),
      log);
  // From here on the Result is known to hold a service.
  if (!started.ok()) log.Fatal(started.error().text());
  // The first star opens the Result, the second the unique_ptr. The reference is valid until
  // started->reset() near the end.
  Service& service = **started;
  std::string pids;
  for (int pid : service.pool().worker_pids()) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
  log.Print(std::to_string(options.workers) + " synthesis workers (" + worker_program + "), pids " + pids);
  // The port is asked from the running door and not read from the option; when it is not above 0,
  // the part in parentheses is left out.
  log.Print("tts_server listening on " + options.listen +
            (service.grpc().port() > 0 ? " (port " + std::to_string(service.grpc().port()) + ")" : "") +
            "; files go to " + settings.grpc.output_dir);
  // The pointer is null when the service has no HTTP door. The host for the printed address is cut
  // at the last colon, not the first, so that an IPv6 address stays whole: "[::1]:8080" gives
  // "[::1]".
  if (http::HttpDoor* door = service.http()) {
    log.Print("HTTP door listening on " + options.http_listen + " (port " + std::to_string(door->port()) +
              "): the page is at http://" + options.http_listen.substr(0, options.http_listen.rfind(':')) + ":" +
              std::to_string(door->port()) + "/" +
              (settings.http->api_key.empty() ? "" : "; requests need the API key") + "; at most " +
              std::to_string(door->max_connections()) + " connections");
  }

  // Captures locals of RunServer by reference, so it has to be joined before any of them goes
  // away.
  std::thread stopper([&] {
    int signal_number = 0;
    // SIGHUP keeps the loop going; SIGINT or SIGTERM leaves it and leads to the stop. After that
    // this thread waits for no more signals, so a second SIGINT stays pending and does not shorten
    // the grace period.
    while (sigwait(&stop_signals, &signal_number) == 0 && signal_number == SIGHUP) {
      if (reloader) {
        // Runs on this thread, so a stop signal that comes during a reload is acted on only once
        // Reload has returned.
        reloader->Reload();
      } else {
        log.Print("received SIGHUP: no lexicons to reload");
      }
    }
    // Said once it is true: the core refuses calls from both doors (a
    // proxy or a test may act on the line).
    service.Stop(std::chrono::milliseconds(static_cast<int64_t>(options.grace_period * 1000)), [&] {
      log.Print(std::string("received ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM") +
                ": no new calls; calls in flight have " + tts::FormatShortest(options.grace_period) + " s to finish");
    });
  });
  // Keeps the calling thread here while the service runs; the stop comes from the other thread.
  service.Wait();
  // Comes before the reset because the thread may still be inside service.Stop when Wait returns.
  // Destroying a std::thread that was not joined would also end the process through
  // std::terminate.
  stopper.join();
  // Destroys the service explicitly while the output files and lexicons it points to still exist,
  // and before the last log line, so that the line is printed once the service is really gone.
  started->reset();
  log.Print("tts_server stopped");
  return 0;
}

}  // namespace tts_server
