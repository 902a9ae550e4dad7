#include "llm/tts_server/metrics/metrics.h"

#include <gtest/gtest.h>

#include "llm/tts_server/metrics/service_metrics.h"

namespace tts_server::http {
namespace {

TEST(MetricsRegistry, RendersCountersHistogramsAndReadingsInTheTextFormat) {
  MetricsRegistry registry;
  registry.DeclareCounter("calls_total", "Calls.");
  registry.DeclareHistogram("latency_seconds", "Latency.", {0.1, 1});
  double depth = 3;
  registry.DeclareReading("depth", "Depth.", [&] { return depth; });
  registry.Add("calls_total", {{"status", "OK"}});
  registry.Add("calls_total", {{"status", "OK"}}, 2);
  registry.Add("calls_total", {{"status", "say \"hi\"\\\n"}});
  registry.Observe("latency_seconds", {}, 0.05);
  registry.Observe("latency_seconds", {}, 0.5);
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
  registry.Observe("c", {}, 1);
  registry.Add("missing", {});
  registry.Add("c", {}, -1);
  EXPECT_EQ(registry.Render(), "# HELP c C.\n# TYPE c counter\n");
}

TEST(ParseGrpcCallLine, ReadsTheServiceLineAndRejectsOthers) {
  auto call = ParseGrpcCallLine(
      "GenerateTTSStream voice=\"bm_george\" text_bytes=39 audio_seconds=2.500 first_audio_ms=12.5 total_ms=40.0 "
      "status=OK");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->interface, "grpc");
  EXPECT_EQ(call->method, "GenerateTTSStream");
  EXPECT_EQ(call->status, "OK");
  EXPECT_DOUBLE_EQ(call->audio_seconds, 2.5);
  ASSERT_TRUE(call->first_audio_seconds.has_value());
  EXPECT_DOUBLE_EQ(*call->first_audio_seconds, 0.0125);
  EXPECT_DOUBLE_EQ(call->total_seconds, 0.04);

  auto refused = ParseGrpcCallLine(
      "GenerateTTS voice=\"x\" text_bytes=0 audio_seconds=0.000 first_audio_ms=- total_ms=0.1 status=InvalidArgument");
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->first_audio_seconds.has_value());
  EXPECT_EQ(refused->status, "InvalidArgument");

  // The error's message comes before the status and may hold anything.
  auto failed = ParseGrpcCallLine(
      "GenerateTTS voice=\"x\" text_bytes=3 audio_seconds=0.000 first_audio_ms=- total_ms=9.0 "
      "error=\"synthesis worker stopped: status=OK\" status=Internal");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, "Internal");

  for (const char* other : {
           "tts_server listening on 127.0.0.1:50051 (port 50051); files go to /tmp",
           "/v1/audio/speech voice=\"x\" text_bytes=1 audio_seconds=1 first_audio_ms=1 total_ms=1 status=OK interface=http",
           "GenerateTTS voice=\"x\" text_bytes=1 audio_seconds=abc first_audio_ms=1 total_ms=1 status=OK",
           "GenerateTTS voice=\"x\" text_bytes=1 audio_seconds=1 first_audio_ms=1 total_ms=1",
       }) {
    EXPECT_FALSE(ParseGrpcCallLine(other).has_value()) << other;
  }
}

// The gRPC service's lines go out unchanged and move the call counters.
TEST(CallCountingLogger, PassesLinesOnAndCountsCalls) {
  std::vector<std::string> lines;
  tts::Logger out([&](std::string_view line) { lines.emplace_back(line); }, [] { return std::tm{}; },
                  [](int) {});
  ServiceMetrics metrics([] { return SourceLoad{.queued = 2, .busy = 1, .workers = 1, .worker_restarts = 5}; });
  CallCountingLogger tee(out, metrics);
  tee.logger().Print("GenerateTTSStream voice=\"bm_george\" text_bytes=3 audio_seconds=1.000 first_audio_ms=10.0 "
                     "total_ms=20.0 status=OK");
  tee.logger().Print("something else");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20),
            "GenerateTTSStream voice=\"bm_george\" text_bytes=3 audio_seconds=1.000 first_audio_ms=10.0 "
            "total_ms=20.0 status=OK\n");
  EXPECT_EQ(lines[1].substr(20), "something else\n");
  const std::string text = metrics.Render();
  EXPECT_NE(text.find("tts_calls_total{interface=\"grpc\",method=\"GenerateTTSStream\",status=\"OK\"} 1\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("tts_first_audio_seconds_bucket{interface=\"grpc\",le=\"0.01\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("tts_audio_seconds_total{interface=\"grpc\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("tts_queue_depth 2\n"), std::string::npos);
  EXPECT_NE(text.find("tts_workers_busy 1\n"), std::string::npos);
  EXPECT_NE(text.find("tts_workers 1\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE tts_worker_restarts_total counter\ntts_worker_restarts_total 5\n"), std::string::npos);
}

}  // namespace
}  // namespace tts_server::http
