/*
 * Turns call records and HTTP answers into series of a metrics registry. The constructor declares
 * the families, and the recording methods then feed them by name. A name that differs between the
 * two places is dropped silently, so both must change together. Load figures are not stored here
 * but fetched during rendering.
 */
#include "llm/tts_server/metrics/service_metrics.h"

#include <memory>

namespace tts_server {
namespace {

// Upper bounds, in seconds: first audio is tens of milliseconds on a warm
// service; whole calls run for seconds to minutes.
const std::vector<double> kFirstAudioBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
const std::vector<double> kCallBounds = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

}  // namespace

ServiceMetrics::ServiceMetrics(std::function<CoreLoad()> load) {
  registry_.DeclareCounter("tts_calls_total", "Speech calls finished, by interface, method and status.");
  registry_.DeclareHistogram("tts_first_audio_seconds", "Time from a call's arrival to its first audio.",
                             kFirstAudioBounds);
  registry_.DeclareHistogram("tts_call_duration_seconds", "Time from a call's arrival to its end.", kCallBounds);
  registry_.DeclareCounter("tts_audio_seconds_total", "Seconds of audio produced.");
  registry_.DeclareCounter("tts_calls_reset_unserved_total",
                           "Calls reset by their clients before their request arrived, by interface and method.");
  registry_.DeclareCounter("tts_http_requests_total", "HTTP requests answered, by route and status.");
  // The four readings share one copy of the callable. Each calls it separately, so a scrape calls
  // it four times and its figures may come from slightly different moments.
  auto shared_load = std::make_shared<std::function<CoreLoad()>>(std::move(load));
  registry_.DeclareReading("tts_queue_depth", "Calls waiting for a synthesis turn.",
                           [shared_load] { return static_cast<double>((*shared_load)().queued); });
  registry_.DeclareReading("tts_workers_busy", "Synthesis workers busy now.",
                           [shared_load] { return static_cast<double>((*shared_load)().busy); });
  registry_.DeclareReading("tts_workers", "Synthesis workers in all.",
                           [shared_load] { return static_cast<double>((*shared_load)().workers); });
  registry_.DeclareReading(
      "tts_worker_restarts_total", "Synthesis workers replaced after a crash or hang.",
      [shared_load] { return static_cast<double>((*shared_load)().worker_restarts); }, /*counter=*/true);
}

// Each registry call locks on its own, so a scrape in between can show a call in tts_calls_total
// before its duration is recorded.
void ServiceMetrics::CallEnded(const CallRecord& call) {
  const std::string door(DoorName(call.door));
  registry_.Add("tts_calls_total",
                {{"interface", door}, {"method", call.method}, {"status", tts::StatusCodeName(call.status)}});
  const Labels by_interface = {{"interface", door}};
  // Calls without first audio are left out rather than recorded as 0, so this histogram's count
  // can be lower than that of the durations.
  if (call.first_audio_seconds) registry_.Observe("tts_first_audio_seconds", by_interface, *call.first_audio_seconds);
  registry_.Observe("tts_call_duration_seconds", by_interface, call.total_seconds);
  registry_.Add("tts_audio_seconds_total", by_interface, call.audio_seconds);
}

// Counted apart from tts_calls_total, with no status or duration, so these resets do not affect
// the figures of finished calls.
void ServiceMetrics::CallResetUnserved(Door door, std::string_view method) {
  registry_.Add("tts_calls_reset_unserved_total",
                {{"interface", std::string(DoorName(door))}, {"method", std::string(method)}});
}

void ServiceMetrics::RecordHttpRequest(const std::string& route, int status) {
  // Each new route and status pair adds a series that stays as long as the registry, so free-form
  // paths here would grow memory and output without limit.
  registry_.Add("tts_http_requests_total", {{"route", route}, {"status", std::to_string(status)}});
}

}  // namespace tts_server
