#ifndef LLM_TTS_SERVER_METRICS_SERVICE_METRICS_H_
#define LLM_TTS_SERVER_METRICS_SERVICE_METRICS_H_

#include <functional>
#include <string>

#include "llm/tts_server/core/call_record.h"
#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/metrics/metrics.h"

namespace tts_server {

// The service's metrics (served at /metrics), an observer of the core's
// call records:
//   tts_calls_total{interface,method,status}       counter (status: the
//                                                   code's name, "OK")
//   tts_first_audio_seconds{interface}             histogram
//   tts_call_duration_seconds{interface}           histogram
//   tts_audio_seconds_total{interface}             counter
//   tts_http_requests_total{route,status}          counter (every HTTP request)
//   tts_queue_depth, tts_workers_busy, tts_workers gauges, tts_worker_restarts_total
// The last four are read from `load` at each scrape; it must be
// thread-safe. Thread-safe.
class ServiceMetrics final : public CallObserver {
 public:
  explicit ServiceMetrics(std::function<CoreLoad()> load);

  void CallEnded(const CallRecord& call) override;
  void CallResetUnserved(Door door, std::string_view method) override;
  // `route` must come from a fixed set (the door's routes, or "other").
  void RecordHttpRequest(const std::string& route, int status);

  std::string Render() const { return registry_.Render(); }

 private:
  MetricsRegistry registry_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_METRICS_SERVICE_METRICS_H_
