#include "llm/tts_server/metrics/service_metrics.h"

#include <charconv>
#include <cstdlib>

namespace tts_server::http {
namespace {

// Upper bounds, in seconds: first audio is tens of milliseconds on a warm
// service; whole calls run for seconds to minutes.
const std::vector<double> kFirstAudioBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
const std::vector<double> kCallBounds = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

// The value of " key=value" in `line`, up to the next space; nullopt when absent.
// The value of `key` in a call's line: the first occurrence, or the last
// with `last` (the status, which follows the error's message, itself free
// text).
std::optional<std::string_view> Field(std::string_view line, std::string_view key, bool last = false) {
  const std::string needle = " " + std::string(key) + "=";
  const size_t at = last ? line.rfind(needle) : line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + needle.size());
  return rest.substr(0, rest.find(' '));
}

std::optional<double> Number(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

}  // namespace

ServiceMetrics::ServiceMetrics(std::function<SourceLoad()> load) {
  registry_.DeclareCounter("tts_calls_total", "Speech calls finished, by interface, method and status.");
  registry_.DeclareHistogram("tts_first_audio_seconds", "Time from a call's arrival to its first audio.",
                             kFirstAudioBounds);
  registry_.DeclareHistogram("tts_call_duration_seconds", "Time from a call's arrival to its end.", kCallBounds);
  registry_.DeclareCounter("tts_audio_seconds_total", "Seconds of audio produced.");
  registry_.DeclareCounter("tts_http_requests_total", "HTTP requests answered, by route and status.");
  auto shared_load = std::make_shared<std::function<SourceLoad()>>(std::move(load));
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

void ServiceMetrics::RecordCall(const CallRecord& call) {
  registry_.Add("tts_calls_total", {{"interface", call.interface}, {"method", call.method}, {"status", call.status}});
  const Labels by_interface = {{"interface", call.interface}};
  if (call.first_audio_seconds) registry_.Observe("tts_first_audio_seconds", by_interface, *call.first_audio_seconds);
  registry_.Observe("tts_call_duration_seconds", by_interface, call.total_seconds);
  registry_.Add("tts_audio_seconds_total", by_interface, call.audio_seconds);
}

void ServiceMetrics::RecordHttpRequest(const std::string& route, int status) {
  registry_.Add("tts_http_requests_total", {{"route", route}, {"status", std::to_string(status)}});
}

std::optional<CallRecord> ParseGrpcCallLine(std::string_view message) {
  const size_t space = message.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  CallRecord record;
  record.interface = "grpc";
  record.method = std::string(message.substr(0, space));
  if (record.method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") != std::string::npos) {
    return std::nullopt;
  }
  const std::optional<std::string_view> status = Field(message, "status", /*last=*/true);
  const std::optional<double> audio = Number(Field(message, "audio_seconds"));
  const std::optional<double> total_ms = Number(Field(message, "total_ms"));
  const std::optional<std::string_view> first = Field(message, "first_audio_ms");
  if (!status || status->empty() || !audio || !total_ms || !first || !Field(message, "text_bytes")) {
    return std::nullopt;
  }
  record.status = std::string(*status);
  record.audio_seconds = *audio;
  record.total_seconds = *total_ms / 1000;
  if (*first != "-") {
    const std::optional<double> first_ms = Number(first);
    if (!first_ms) return std::nullopt;
    record.first_audio_seconds = *first_ms / 1000;
  }
  return record;
}

CallCountingLogger::CallCountingLogger(tts::Logger& out, ServiceMetrics& metrics)
    : out_(out),
      metrics_(metrics),
      logger_(
          [this](std::string_view line) {
            // The line carries this logger's time stamp: pass the message on
            // to `out`, which stamps it itself.
            std::string_view message = line.size() > 20 ? line.substr(20) : line;
            if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
            if (std::optional<CallRecord> call = ParseGrpcCallLine(message)) metrics_.RecordCall(*call);
            out_.Print(message);
          },
          [] {
            std::tm none{};
            return none;
          },
          [](int status) { std::_Exit(status); }) {}

}  // namespace tts_server::http
