/*
 * Checks the metrics through their rendered text, first on a bare registry and then on the
 * service's own set of families. The registry tests compare the whole output, which pins order,
 * escaping and number format. The service test feeds one finished call per door and looks for
 * selected lines, so families it does not mention can change freely.
 */
#include "llm/tts_server/metrics/metrics.h"

#include <gtest/gtest.h>

#include "llm/tts_server/metrics/service_metrics.h"

// Designated initializers below leave the other members at their defaults
// on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace tts_server {
namespace {

TEST(MetricsRegistry, RendersCountersHistogramsAndReadingsInTheTextFormat) {
  MetricsRegistry registry;
  registry.DeclareCounter("calls_total", "Calls.");
  registry.DeclareHistogram("latency_seconds", "Latency.", {0.1, 1});
  // The reading captures this variable by reference. It is 3 at declaration and 4 by the time of
  // rendering, so the expected "depth 4" shows that the value is fetched late.
  double depth = 3;
  registry.DeclareReading("depth", "Depth.", [&] { return depth; });
  registry.Add("calls_total", {{"status", "OK"}});
  registry.Add("calls_total", {{"status", "OK"}}, 2);
  // Holds the three characters that need escaping in a label value: a double quote, a backslash
  // and a newline.
  registry.Add("calls_total", {{"status", "say \"hi\"\\\n"}});
  registry.Observe("latency_seconds", {}, 0.05);
  registry.Observe("latency_seconds", {}, 0.5);
  // Lies above both bounds, so it is missing from the 0.1 and 1 buckets but raises +Inf to 3 and
  // the sum to 0.05 + 0.5 + 5 = 5.55.
  registry.Observe("latency_seconds", {}, 5);
  depth = 4;
  EXPECT_EQ(registry.Render(),
            "# HELP calls_total Calls.\n"
            "# TYPE calls_total counter\n"
            "calls_total{status=\"OK\"} 3\n"
            "calls_total{status=\"say \\\"hi\\\"\\\\\\n\"} 1\n"
            "# HELP latency_seconds Latency.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{le=\"0.1\"} 1\n"
            "latency_seconds_bucket{le=\"1\"} 2\n"
            "latency_seconds_bucket{le=\"+Inf\"} 3\n"
            "latency_seconds_sum 5.55\n"
            "latency_seconds_count 3\n"
            "# HELP depth Depth.\n"
            "# TYPE depth gauge\n"
            "depth 4\n");
}

TEST(MetricsRegistry, FeedingAnUndeclaredOrMistypedFamilyDoesNothing) {
  MetricsRegistry registry;
  registry.DeclareCounter("c", "C.");
  // Each of these three calls is dropped for its own reason: wrong type, unknown name, negative
  // delta. None may leave a series behind, so just the two header lines remain.
  registry.Observe("c", {}, 1);
  registry.Add("missing", {});
  registry.Add("c", {}, -1);
  EXPECT_EQ(registry.Render(), "# HELP c C.\n# TYPE c counter\n");
}

// Each door's records move its own series, counted under the code's name.
TEST(ServiceMetrics, CountsEachDoorsCallsFromTheirRecords) {
  ServiceMetrics metrics([] { return CoreLoad{.queued = 2, .busy = 1, .workers = 1, .worker_restarts = 5}; });
  // The 0.008 s to first audio is above the 0.005 bound and within 0.01, which is why the 0.01
  // bucket is expected to read 1.
  metrics.CallEnded(CallRecord{.door = Door::kGrpc,
                               .method = "GenerateTTSStream",
                               .voice = "bm_george",
                               .text_bytes = 3,
                               .audio_seconds = 1,
                               .first_audio_seconds = 0.008,
                               .total_seconds = 0.02});
  // Sets no first_audio_seconds, yet its total time must still be counted.
  metrics.CallEnded(CallRecord{.door = Door::kHttp,
                               .method = "/v1/audio/speech",
                               .voice = "",
                               .total_seconds = 0.001,
                               .status = tts::StatusCode::kInvalidArgument,
                               .error = "bad body",
                               .http_status = 400,
                               .format = "-"});
  const std::string text = metrics.Render();
  // The newline ending each string pins the whole value: "tts_workers 1" alone would also match a
  // value of 10. The last string spans two lines to tie the restart value to its counter type.
  for (const char* expected : {
           "tts_calls_total{interface=\"grpc\",method=\"GenerateTTSStream\",status=\"OK\"} 1\n",
           "tts_calls_total{interface=\"http\",method=\"/v1/audio/speech\",status=\"InvalidArgument\"} 1\n",
           "tts_first_audio_seconds_bucket{interface=\"grpc\",le=\"0.01\"} 1\n",
           "tts_audio_seconds_total{interface=\"grpc\"} 1\n",
           "tts_call_duration_seconds_count{interface=\"http\"} 1\n",
           "tts_queue_depth 2\n",
           "tts_workers_busy 1\n",
           "tts_workers 1\n",
           "# TYPE tts_worker_restarts_total counter\ntts_worker_restarts_total 5\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // A call without audio has no time to first audio.
  EXPECT_EQ(text.find("tts_first_audio_seconds_count{interface=\"http\"}"), std::string::npos) << text;
}

}  // namespace
}  // namespace tts_server
