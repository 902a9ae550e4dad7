#ifndef LLM_TTS_SERVER_METRICS_SERVICE_METRICS_H_
#define LLM_TTS_SERVER_METRICS_SERVICE_METRICS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "llm/base/logger.h"
#include "llm/tts_server/metrics/metrics.h"
#include "llm/tts_server/http/speech_source.h"

namespace tts_server::http {

// One finished speech call, as the metrics count it.
struct CallRecord {
  std::string interface;  // "grpc" or "http"
  std::string method;     // "GenerateTTSStream", "/v1/audio/speech", ...
  std::string status;     // gRPC: the code's name ("OK"); HTTP: the status number ("200")
  std::optional<double> first_audio_seconds;  // absent when no audio came
  double total_seconds = 0;
  double audio_seconds = 0;
};

// The service's metrics (served at /metrics):
//   tts_calls_total{interface,method,status}       counter
//   tts_first_audio_seconds{interface}             histogram
//   tts_call_duration_seconds{interface}           histogram
//   tts_audio_seconds_total{interface}             counter
//   tts_http_requests_total{route,status}          counter (every HTTP request)
//   tts_queue_depth, tts_workers_busy, tts_workers gauges, tts_worker_restarts_total
// The last four are read from `load` at each scrape; it must be
// thread-safe. Thread-safe.
class ServiceMetrics {
 public:
  explicit ServiceMetrics(std::function<SourceLoad()> load);

  void RecordCall(const CallRecord& call);
  // `route` must come from a fixed set (the door's routes, or "other").
  void RecordHttpRequest(const std::string& route, int status);

  std::string Render() const { return registry_.Render(); }

 private:
  MetricsRegistry registry_;
};

// Reads the per-call log line of the gRPC service ("<Method> voice=\"...\"
// text_bytes=N audio_seconds=S first_audio_ms=M|- total_ms=T status=<Code>",
// without the time stamp) into a record with interface "grpc"; nullopt for
// any other line. Pure.
std::optional<CallRecord> ParseGrpcCallLine(std::string_view message);

// A logger for the gRPC service that writes each line through `out` and
// counts the service's per-call lines in `metrics`: the gRPC calls reach the
// metrics without the service knowing about them. (When the service reports
// calls itself, it can call ServiceMetrics::RecordCall instead.) A fatal
// line ends the process like the standard logger (std::_Exit). Borrows
// `out` and `metrics`, which must outlive it. Thread-safe.
class CallCountingLogger {
 public:
  CallCountingLogger(tts::Logger& out, ServiceMetrics& metrics);
  tts::Logger& logger() { return logger_; }

 private:
  tts::Logger& out_;
  ServiceMetrics& metrics_;
  tts::Logger logger_;
};

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_METRICS_SERVICE_METRICS_H_
