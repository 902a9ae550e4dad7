/*
 * Holds FormatCallLine to its format by comparing its result for hand-built records with expected
 * text. No logger or clock takes part, since the function depends on the record alone.
 */
#include "llm/tts_server/core/call_log.h"

#include <gtest/gtest.h>

#include <string>

// Designated initializers below leave the other members at their defaults
// on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace tts_server {
namespace {

// Whole lines are compared, so a change in field order, spacing or rounding fails here. Seconds
// become milliseconds with one decimal: 0.0234 prints as 23.4 and 0.0001 as 0.1, while an absent
// first_audio_seconds prints as "-", not as zero.
TEST(FormatCallLine, EachDoorsLineKeepsItsFieldsAndTheStatusLast) {
  const struct {
    CallRecord record;
    std::string line;
  } cases[] = {
      {{.door = Door::kGrpc,
        .method = "GenerateTTSStream",
        .voice = "bm_george",
        .text_bytes = 12,
        .audio_seconds = 1.5,
        .first_audio_seconds = 0.0234,
        .total_seconds = 0.5},
       "GenerateTTSStream voice=\"bm_george\" text_bytes=12 audio_seconds=1.500 first_audio_ms=23.4 "
       "total_ms=500.0 status=OK"},
      {{.door = Door::kGrpc,
        .method = "GenerateTTS",
        .voice = "nobody",
        .text_bytes = 3,
        .total_seconds = 0.0001,
        .status = tts::StatusCode::kInvalidArgument,
        .error = "invalid voice \"nobody\""},
       "GenerateTTS voice=\"nobody\" text_bytes=3 audio_seconds=0.000 first_audio_ms=- total_ms=0.1 "
       "error=\"invalid voice \\\"nobody\\\"\" status=InvalidArgument"},
      {{.door = Door::kHttp,
        .method = "/v1/audio/speech",
        .voice = "af_julia",
        .text_bytes = 5,
        .audio_seconds = 2,
        .first_audio_seconds = 0.01,
        .total_seconds = 1,
        .http_status = 200,
        .format = "mp3"},
       "/v1/audio/speech voice=\"af_julia\" text_bytes=5 audio_seconds=2.000 first_audio_ms=10.0 total_ms=1000.0 "
       "interface=http http_status=200 format=mp3 status=OK"},
  };
  // The gRPC cases also pin that the interface, http_status and format fields stay out of their
  // lines.
  for (const auto& c : cases) EXPECT_EQ(FormatCallLine(c.record), c.line);
}

// A client chooses its voice name: a long one is cut short in the log.
TEST(FormatCallLine, ALongVoiceNameIsCutShort) {
  const std::string line = FormatCallLine({.method = "GenerateTTS", .voice = std::string(150000, 'v')});
  // The voice alone is 150000 bytes, so this bound holds only if the name is cut.
  EXPECT_LT(line.size(), 300u);
  // The closing quote and space after the dots show that the cut leaves the field well formed.
  EXPECT_NE(line.find("voice=\"" + std::string(64, 'v') + "...\" "), std::string::npos) << line;
}

}  // namespace
}  // namespace tts_server
