// The speech service on a real RPC server over loopback, with scripted
// engines, called through the client stub.

#include "llm/tts_server/grpc/speech_service.h"

#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "llm/base/connect_probe.h"
#include "llm/base/file_system.h"
#include "llm/base/testing/child_processes.h"
#include "llm/base/wav_file.h"
#include "llm/tts_grpc/testing/client_that_reads_nothing.h"
#include "llm/tts_grpc/tts_client_stub.h"
#include "llm/tts_grpc/tts_protocol.h"
#include "llm/tts_server/synthesis/synthesizer.h"
#include "llm/tts_server/testing/process_meters.h"
#include "llm/tts_server/testing/sanitizers.h"
#include "llm/tts_server/testing/scripted_engine.h"
#include "llm/tts_server/testing/service_under_test.h"

// Designated initializers below leave the other members at their defaults
// on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace tts_server {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testing_support::Behaviour;
using testing_support::Pieces;
using testing_support::Ramp;
using testing_support::RampPieces;
using testing_support::ScriptedEngine;
using testing_support::ServiceConfig;
using testing_support::ServiceUnderTest;
using tts::StatusCode;
using tts_grpc::GenerateTTSLocalFileRequest;
using tts_grpc::GenerateTTSRequest;
using tts_grpc::GenerateTTSResponse;

// What the service must send for `pieces`: little-endian 32-bit floats,
// written out byte by byte so the expectation does not lean on the host's order.
std::string WireBytes(const Pieces& pieces) {
  std::string out;
  for (const std::vector<float>& piece : pieces) {
    for (float s : piece) {
      const uint32_t bits = std::bit_cast<uint32_t>(s);
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>(bits >> (8 * b)));
    }
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

GenerateTTSRequest Request(std::string text, std::string voice = "bm_george",
                           std::optional<float> rate = std::nullopt) {
  GenerateTTSRequest request;
  request.set_input_text(std::move(text));
  request.set_voice_model(std::move(voice));
  if (rate) request.set_speaking_rate(*rate);
  return request;
}

enum class Method { kStream, kBytes, kLocalFile };
constexpr Method kMethods[] = {Method::kStream, Method::kBytes, Method::kLocalFile};

const char* Name(Method m) {
  switch (m) {
    case Method::kStream:
      return "GenerateTTSStream";
    case Method::kBytes:
      return "GenerateTTS";
    case Method::kLocalFile:
      return "GenerateTTSLocalFile";
  }
  return "?";
}

// What a call answered, in one shape for the three methods.
struct Outcome {
  tts::Error error;
  std::string audio;                  // every message's audio, or the file's data
  std::vector<int> sample_rates;      // per message (absent: -1), or the file's
  std::vector<size_t> message_sizes;  // audio bytes per streamed message
  std::string path;                   // GenerateTTSLocalFile's answer
  std::string file;                   // the whole file at `path`
};

class SpeechServiceTest : public testing::Test {
 protected:
  // Holds the RPC library open for the whole run: dropping a test's last
  // channel would otherwise shut it down, which can wait seconds for the
  // stopped server's idle threads.
  static void SetUpTestSuite() {
    static const bool kept_open = (grpc_init(), true);
    (void)kept_open;
  }

  SpeechServiceTest() {
    auto flite = std::make_unique<ScriptedEngine>();
    auto espeak = std::make_unique<ScriptedEngine>();
    flite_ = flite.get();
    espeak_ = espeak.get();
    synthesizer_ = std::make_unique<Synthesizer>(std::move(flite), std::move(espeak));
    flite_->Set({.sample_rate = 16000, .pieces = RampPieces({3, 5})});
    espeak_->Set({.sample_rate = 22050, .pieces = RampPieces({7})});
  }

  void SetUp() override {
    char pattern[] = "/tmp/tts_service_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    output_dir_ = pattern;
  }

  void TearDown() override {
    server_.reset();
    std::system(("rm -rf '" + output_dir_ + "'").c_str());
  }

  // (Re)starts the server on a free loopback port with `config` (its
  // output_dir is the test's own).
  void StartServer(ServiceConfig config = {}) {
    server_.reset();
    config.output_dir = output_dir_;
    auto started = ServiceUnderTest::Start("127.0.0.1:0", std::move(config), *synthesizer_, log_);
    ASSERT_TRUE(started.ok()) << started.error().text();
    server_ = std::move(started).value();
    Connect();
  }

  // A new client connection for stub_ (the old one closes).
  void Connect() {
    stub_ = tts_grpc::NewTTSServiceClient(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials()));
  }

  // A GenerateTTS call on a connection of its own (a channel does not
  // share its subchannels), not stub_'s; its error, if any.
  tts::Error CallOnAnotherConnection(const GenerateTTSRequest& request) {
    grpc::ChannelArguments own;
    own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto other = tts_grpc::NewTTSServiceClient(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->port()),
                                                                         grpc::InsecureChannelCredentials(), own));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    auto reply = other->GenerateTTS(ctx, request);
    return reply.ok() ? tts::Error() : reply.error();
  }

  static void SetDeadline(grpc::ClientContext& ctx, std::optional<milliseconds> deadline) {
    if (deadline) ctx.set_deadline(std::chrono::system_clock::now() + *deadline);
  }

  Outcome Call(Method method, const GenerateTTSRequest& request, std::optional<milliseconds> deadline = std::nullopt) {
    Outcome out;
    grpc::ClientContext ctx;
    SetDeadline(ctx, deadline);
    switch (method) {
      case Method::kStream: {
        auto stream = stub_->GenerateTTSStream(ctx, request);
        if (!stream.ok()) {
          out.error = stream.error();
          break;
        }
        for (;;) {
          auto message = (*stream)->Recv();
          if (!message.ok()) {
            if (!message.error().Is(tts::EndOfStream())) out.error = message.error();
            break;
          }
          const GenerateTTSResponse& m = **message;
          out.audio += m.audio_content();
          out.sample_rates.push_back(m.has_audio_sample_rate() ? m.audio_sample_rate() : -1);
          out.message_sizes.push_back(m.audio_content().size());
        }
        break;
      }
      case Method::kBytes: {
        auto reply = stub_->GenerateTTS(ctx, request);
        if (!reply.ok()) {
          out.error = reply.error();
          break;
        }
        out.audio = reply->audio_content();
        out.sample_rates.push_back(reply->has_audio_sample_rate() ? reply->audio_sample_rate() : -1);
        break;
      }
      case Method::kLocalFile: {
        GenerateTTSLocalFileRequest local;
        local.ParseFromString(request.SerializeAsString());  // the same fields, numbered alike
        auto reply = stub_->GenerateTTSLocalFile(ctx, local);
        if (!reply.ok()) {
          out.error = reply.error();
          break;
        }
        out.path = reply->local_tts_file_path();
        out.file = ReadFile(out.path);
        if (out.file.size() >= tts::kWavHeaderSize) {
          out.audio = out.file.substr(tts::kWavHeaderSize);
          out.sample_rates.push_back(static_cast<int>(
              static_cast<unsigned char>(out.file[24]) | static_cast<unsigned char>(out.file[25]) << 8 |
              static_cast<unsigned char>(out.file[26]) << 16 | static_cast<unsigned char>(out.file[27]) << 24));
        }
        break;
      }
    }
    return out;
  }

  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_lines_;
  }

  std::string output_dir_;
  ScriptedEngine* flite_;
  ScriptedEngine* espeak_;
  std::unique_ptr<Synthesizer> synthesizer_;
  std::mutex log_mu_;
  std::vector<std::string> log_lines_;
  tts::Logger log_{[this](std::string_view line) {
                     std::lock_guard<std::mutex> lock(log_mu_);
                     log_lines_.emplace_back(line);
                   },
                   [] { return std::tm{}; }, [](int) { std::abort(); }};
  std::unique_ptr<ServiceUnderTest> server_;  // after what it borrows: goes first
  std::unique_ptr<tts_grpc::TTSServiceClient> stub_;
};

TEST_F(SpeechServiceTest, StreamSendsTheSamplesInOrderInBoundedChunks) {
  struct Case {
    const char* voice;
    ScriptedEngine* engine;
    int sample_rate;
    double chunk_seconds;
    size_t chunk_bytes;  // the size of every message but the last
  };
  const Case cases[] = {
      {"bm_george", flite_, 16000, 0.25, 4000 * 4},
      {"am_peter", flite_, 16000, 0.5, 8000 * 4},
      {"ef_maria", espeak_, 22050, 0.5, 11025 * 4},
      {"bm_george", flite_, 16000, 3.0, 16000 * 4},  // never more than a second
  };
  // Pieces that straddle chunk boundaries every way: tiny, large, exact.
  const Pieces pieces = RampPieces({1, 999, 7000, 3, 12345, 4000, 20000, 2});
  const std::string want = WireBytes(pieces);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.voice) + " chunk_seconds=" + std::to_string(c.chunk_seconds));
    c.engine->Set({.sample_rate = c.sample_rate, .pieces = pieces});
    ASSERT_NO_FATAL_FAILURE(StartServer({.chunk_seconds = c.chunk_seconds}));
    const Outcome out = Call(Method::kStream, Request("Some words.", c.voice));
    ASSERT_FALSE(out.error) << out.error.text();
    EXPECT_EQ(out.audio, want);
    ASSERT_FALSE(out.message_sizes.empty());
    for (size_t i = 0; i < out.message_sizes.size(); ++i) {
      EXPECT_EQ(out.sample_rates[i], c.sample_rate) << "message " << i;
      if (i + 1 < out.message_sizes.size()) {
        EXPECT_EQ(out.message_sizes[i], c.chunk_bytes) << "message " << i;
      } else {
        EXPECT_GT(out.message_sizes[i], 0u);
        EXPECT_LE(out.message_sizes[i], c.chunk_bytes);
      }
    }
  }
}

TEST_F(SpeechServiceTest, TextWithoutSoundGivesOneEmptyMessageWithTheRate) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  flite_->Set({.sample_rate = 16000, .pieces = {}});
  Outcome out = Call(Method::kStream, Request("..."));
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.message_sizes, std::vector<size_t>{0});
  EXPECT_EQ(out.sample_rates, std::vector<int>{16000});

  // Empty pieces along the way add nothing and send nothing by themselves.
  flite_->Set({.sample_rate = 16000, .pieces = {{}, Ramp(10), {}}});
  out = Call(Method::kStream, Request("..."));
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.message_sizes, std::vector<size_t>{40});
}

TEST_F(SpeechServiceTest, EveryMethodDeliversTheSamplesAtTheVoicesRate) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const Pieces pieces = RampPieces({100, 9000, 1});
  flite_->Set({.sample_rate = 16000, .pieces = pieces});
  espeak_->Set({.sample_rate = 22050, .pieces = pieces});
  for (Method method : kMethods) {
    for (const char* voice : {"bf_olivia", "ff_claire", ""}) {
      SCOPED_TRACE(std::string(Name(method)) + " voice=" + voice);
      const Outcome out = Call(method, Request("Bonjour.", voice));
      ASSERT_FALSE(out.error) << out.error.text();
      EXPECT_EQ(out.audio, WireBytes(pieces));
      const int rate = voice[0] == 'f' ? 22050 : 16000;
      for (int r : out.sample_rates) EXPECT_EQ(r, rate);
      if (method == Method::kBytes) {
        EXPECT_EQ(out.sample_rates.size(), 1u);
      }
    }
  }
}

TEST_F(SpeechServiceTest, LocalFileIsAWavInTheOutputDirectory) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const Pieces pieces = RampPieces({4000, 3});
  espeak_->Set({.sample_rate = 22050, .pieces = pieces});
  const Outcome first = Call(Method::kLocalFile, Request("Hola.", "ef_lucia"));
  const Outcome second = Call(Method::kLocalFile, Request("Hola.", "ef_lucia"));
  ASSERT_FALSE(first.error) << first.error.text();
  ASSERT_FALSE(second.error) << second.error.text();
  EXPECT_NE(first.path, second.path);
  for (const Outcome* out : {&first, &second}) {
    ASSERT_EQ(out->path.rfind(output_dir_ + "/", 0), 0u) << out->path;
    EXPECT_EQ(out->path.find('/', output_dir_.size() + 1), std::string::npos) << out->path;
    const auto header = tts::WavHeader(4003 * 4, 22050);
    EXPECT_EQ(out->file.substr(0, tts::kWavHeaderSize), std::string(header.begin(), header.end()));
    EXPECT_EQ(out->audio, WireBytes(pieces));
  }
}

TEST_F(SpeechServiceTest, OneReplyHoldsAtMostTheReplyLimit) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // A reply is the audio field (key, 4-byte length, audio) and the rate
  // field (key, 2-byte varint for 16000): 8 bytes around the audio.
  const size_t most_samples = (kMaxReplyBytes - 8) / 4;
  Pieces fits(15, Ramp(65536));
  fits.push_back(Ramp(most_samples - 15 * 65536));
  flite_->Set({.sample_rate = 16000, .pieces = fits});
  Outcome out = Call(Method::kBytes, Request("Long."));
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.audio.size(), most_samples * 4);
  EXPECT_EQ(out.audio, WireBytes(fits));

  Pieces one_more = fits;
  one_more.push_back(Ramp(1));
  flite_->Set({.sample_rate = 16000, .pieces = one_more});
  out = Call(Method::kBytes, Request("Long."));
  EXPECT_EQ(out.error.code(), StatusCode::kOutOfRange) << out.error.text();
  EXPECT_NE(out.error.text().find("GenerateTTSStream"), std::string::npos) << out.error.text();

  // An engine that would go on for ever is stopped once the reply is full;
  // streaming the same has no limit.
  flite_->Set({.sample_rate = 16000, .pieces = {Ramp(16384)}, .endless = true});
  const int stops = flite_->stopped();
  out = Call(Method::kBytes, Request("Endless."), milliseconds(20000));
  EXPECT_EQ(out.error.code(), StatusCode::kOutOfRange) << out.error.text();
  EXPECT_TRUE(flite_->WaitForStops(stops + 1)) << "the engine was never told to stop";

  flite_->Set({.sample_rate = 16000, .pieces = one_more});
  out = Call(Method::kStream, Request("Long."));
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.audio, WireBytes(one_more));
}

TEST_F(SpeechServiceTest, BadRequestsAreRefusedBeforeSynthesis) {
  ASSERT_NO_FATAL_FAILURE(StartServer({.max_text_bytes = 64}));
  struct Case {
    const char* name;
    GenerateTTSRequest request;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"empty text", Request("")},
      {"invalid UTF-8", Request("caf\xc3")},
      {"stray continuation byte", Request("a\x80z")},
      {"NUL inside", Request(std::string("Hello\0there.", 12))},
      {"text over the limit", Request(std::string(65, 'a'))},
      {"rate NaN", Request("Hi.", "bm_george", std::nanf(""))},
      {"rate inf", Request("Hi.", "bm_george", inf)},
      {"rate -inf", Request("Hi.", "bm_george", -inf)},
      {"rate 0", Request("Hi.", "bm_george", 0)},
      {"rate negative", Request("Hi.", "bm_george", -1)},
      {"rate too small", Request("Hi.", "bm_george", 0.2f)},
      {"rate too big", Request("Hi.", "bm_george", 4.5f)},
      {"unknown language", Request("Hi.", "xx")},
      {"upper case", Request("Hi.", "BM_george")},
      {"no name", Request("Hi.", "bm_")},
      {"bad gender", Request("Hi.", "bx_george")},
  };
  for (const Case& c : cases) {
    for (Method method : kMethods) {
      SCOPED_TRACE(std::string(c.name) + " via " + Name(method));
      const Outcome out = Call(method, c.request);
      EXPECT_EQ(out.error.code(), StatusCode::kInvalidArgument) << out.error.text();
      // The message says what is wrong without echoing the text.
      if (c.request.input_text().size() > 3) {
        EXPECT_EQ(out.error.text().find(c.request.input_text()), std::string::npos);
      }
    }
  }
  EXPECT_EQ(flite_->started() + espeak_->started(), 0);
}

// A compressed request is refused before it is inflated (a few kilobytes
// of gzip here hold 16 MiB), and one over a mebibyte before it is read
// whole; a text over the limit but within that is refused by the checks,
// naming its size. None reaches an engine.
TEST_F(SpeechServiceTest, CompressedAndOversizedRequestsAreRefusedUnread) {
  TTS_SKIP_UNDER_THREAD_SANITIZER("it builds and sends a 16 MiB request, which takes minutes there");
  ASSERT_NO_FATAL_FAILURE(StartServer({.max_text_bytes = 1000}));
  const struct {
    const char* name;
    size_t text_bytes;
    bool gzip;
    StatusCode code;
  } cases[] = {
      {"gzip bomb", 16u << 20, true, StatusCode::kUnimplemented},
      {"small gzip", 10, true, StatusCode::kUnimplemented},
      {"text over the limit", 100000, false, StatusCode::kInvalidArgument},
      {"message over a mebibyte", (1u << 20) + 1, false, StatusCode::kResourceExhausted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    SetDeadline(ctx, std::nullopt);
    if (c.gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    auto reply = stub_->GenerateTTS(ctx, Request(std::string(c.text_bytes, 'a')));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().code(), c.code) << reply.error().text();
    if (c.code == StatusCode::kInvalidArgument) {
      EXPECT_NE(reply.error().text().find("the text is 100000 bytes long, over this service's limit of 1000 bytes"),
                std::string::npos)
          << reply.error().text();
    }
  }
  EXPECT_EQ(flite_->started() + espeak_->started(), 0);
  // An uncompressed request within the limit is served.
  EXPECT_FALSE(Call(Method::kBytes, Request("Hi.")).error);
}

TEST_F(SpeechServiceTest, AcceptedRequestsReachTheEngineWithTheirRate) {
  ASSERT_NO_FATAL_FAILURE(StartServer({.max_text_bytes = 64}));
  struct Case {
    const char* name;
    GenerateTTSRequest request;
    double engine_rate;
  };
  const Case cases[] = {
      {"rate absent counts as 1", Request("Hi.", "bm_george", std::nullopt), 1.0},
      {"voice absent",
       [] {
         GenerateTTSRequest r;
         r.set_input_text("Hi.");
         return r;
       }(),
       1.0},
      {"slowest", Request("Hi.", "bm_george", 0.25f), 0.25},
      {"fastest", Request("Hi.", "bm_george", 4), 4.0},
      {"text at the limit", Request(std::string(64, 'a'), "bm_george", 1.5f), 1.5},
      {"multi-byte text", Request("caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd", "bm_george", 2), 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Call(Method::kBytes, c.request);
    EXPECT_FALSE(out.error) << out.error.text();
    ASSERT_FALSE(flite_->rates().empty());
    EXPECT_EQ(flite_->rates().back(), c.engine_rate);
  }
}

TEST_F(SpeechServiceTest, EngineFailuresAreInternalErrors) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  struct Case {
    const char* name;
    Behaviour behaviour;
  };
  const Case cases[] = {
      {"synthesis", {.pieces = RampPieces({100}), .error = tts::Error::New("voice file damaged")}},
      {"sample rate", {.sample_rate_error = tts::Error::New("voice file damaged")}},
  };
  for (const Case& c : cases) {
    flite_->Set(c.behaviour);
    for (Method method : kMethods) {
      SCOPED_TRACE(std::string(c.name) + " via " + Name(method));
      const Outcome out = Call(method, Request("Hi."));
      EXPECT_EQ(out.error.code(), StatusCode::kInternal) << out.error.text();
      ASSERT_NE(out.error.FindStatus(), nullptr);
      EXPECT_EQ(out.error.FindStatus()->message, "synthesis failed: voice file damaged");
    }
  }
}

TEST_F(SpeechServiceTest, LocalFileThatCannotBeWrittenIsAnInternalError) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_EQ(std::system(("rm -rf '" + output_dir_ + "'").c_str()), 0);
  const Outcome out = Call(Method::kLocalFile, Request("Hi."));
  EXPECT_EQ(out.error.code(), StatusCode::kInternal) << out.error.text();
  ASSERT_NE(out.error.FindStatus(), nullptr);
  EXPECT_EQ(out.error.FindStatus()->message.rfind("writing the audio file: creating temp file: ", 0), 0u)
      << out.error.text();
}

// A local file holds at most max_audio_seconds: a text that must speak
// longer is refused before synthesis, and audio that runs past it anyway
// ends the call; neither leaves a file.
TEST_F(SpeechServiceTest, ALocalFileIsBoundedInLength) {
  ASSERT_NO_FATAL_FAILURE(StartServer({.max_text_bytes = 20000, .max_audio_seconds = 2}));
  const Outcome predictable = Call(Method::kLocalFile, Request(std::string(20000, 'a'), "bm_george", 0.25f));
  EXPECT_EQ(predictable.error.code(), StatusCode::kOutOfRange) << predictable.error.text();
  // A request the checks refuse keeps their answer, however long its text.
  const Outcome invalid = Call(Method::kLocalFile, Request(std::string(20001, 'a')));
  EXPECT_EQ(invalid.error.code(), StatusCode::kInvalidArgument) << invalid.error.text();
  EXPECT_EQ(flite_->started(), 0);
  flite_->Set({.pieces = {Ramp(16000)}, .endless = true});  // a second a piece, without end
  const Outcome endless = Call(Method::kLocalFile, Request("Hi."));
  EXPECT_EQ(endless.error.code(), StatusCode::kOutOfRange) << endless.error.text();
  ASSERT_NE(endless.error.FindStatus(), nullptr);
  EXPECT_NE(endless.error.FindStatus()->message.find("longer than 2 s"), std::string::npos);
  EXPECT_TRUE(flite_->WaitUntilAllStopped());
  EXPECT_TRUE(std::filesystem::is_empty(output_dir_)) << "a refused call left a file";
  // Within the bound, the file is written.
  flite_->Set({.pieces = {Ramp(16000)}});
  EXPECT_FALSE(Call(Method::kLocalFile, Request("Hi.")).error);
}

// A disk that fills up, at the header or amid the audio: the call fails
// with the cause and leaves no file.
TEST_F(SpeechServiceTest, ALocalFileOnAFullDiskLeavesNoFile) {
  for (const uint64_t room : {uint64_t{0}, uint64_t{tts::kWavHeaderSize + 4000}}) {
    SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
    uint64_t written = 0;
    tts::PosixFileSystem full_disk([&](int fd, const iovec* iov, int count) -> ssize_t {
      size_t bytes = 0;
      for (int i = 0; i < count; ++i) bytes += iov[i].iov_len;
      if (written + bytes > room) {
        errno = ENOSPC;
        return -1;
      }
      written += bytes;
      return writev(fd, iov, count);
    });
    ASSERT_NO_FATAL_FAILURE(StartServer({.file_system = &full_disk}));
    flite_->Set({.pieces = RampPieces({1000, 1000, 1000, 1000})});
    const Outcome out = Call(Method::kLocalFile, Request("Hi."));
    EXPECT_EQ(out.error.code(), StatusCode::kInternal) << out.error.text();
    ASSERT_NE(out.error.FindStatus(), nullptr);
    EXPECT_EQ(out.error.FindStatus()->message.rfind(
                  room == 0 ? "writing the audio file: writing header: " : "writing the audio file: writing data: ", 0),
              0u)
        << out.error.text();
    EXPECT_NE(out.error.text().find("no space left on device"), std::string::npos) << out.error.text();
    EXPECT_TRUE(std::filesystem::is_empty(output_dir_)) << "a failed call left a file";
    server_.reset();  // before the file system goes
  }
}

// Over TCP a connection holds at most its share of the places; other
// connections are not held back by it.
TEST_F(SpeechServiceTest, AConnectionGetsOnlyItsShareOfThePlaces) {
  ASSERT_NO_FATAL_FAILURE(StartServer({.max_queue = 4, .max_calls_per_connection = 2}));
  flite_->Set({.pieces = RampPieces({800, 800, 800, 800, 800}), .pause = milliseconds(40)});
  std::vector<Outcome> held(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { held[i] = Call(Method::kBytes, Request("Slow."), milliseconds(20000)); });
  }
  const auto admitted_by = Clock::now() + milliseconds(5000);
  while (server_->core().gate().admitted() < 2 && Clock::now() < admitted_by)
    std::this_thread::sleep_for(milliseconds(2));
  const Outcome third = Call(Method::kStream, Request("One too many."), milliseconds(20000));
  EXPECT_EQ(third.error.code(), StatusCode::kResourceExhausted) << third.error.text();
  EXPECT_NE(third.error.text().find("this connection already has 2 calls in progress"), std::string::npos)
      << third.error.text();
  const tts::Error elsewhere = CallOnAnotherConnection(Request("Elsewhere."));
  EXPECT_FALSE(elsewhere) << elsewhere.text();
  for (std::thread& t : threads) t.join();
  for (const Outcome& out : held) EXPECT_FALSE(out.error) << out.error.text();
}

// Without a share set, one connection (a gRPC client multiplexes all its
// calls on one) may take every free place; once they are all taken, a call
// of another connection takes the place of its newest call that has no
// audio yet.
TEST_F(SpeechServiceTest, AConnectionMayTakeEveryFreePlaceAndMakesWayForANewcomer) {
  constexpr int kPlaces = 5;  // one worker, four waiting
  ASSERT_NO_FATAL_FAILURE(StartServer({.max_queue = kPlaces - 1}));
  flite_->Set({.pieces = RampPieces({800, 800, 800, 800, 800}), .pause = milliseconds(40)});
  std::vector<Outcome> busy(kPlaces + 3);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < busy.size(); ++i) {
    threads.emplace_back([&, i] { busy[i] = Call(Method::kStream, Request("Slow."), milliseconds(20000)); });
  }
  const auto full_by = Clock::now() + milliseconds(5000);
  while (server_->core().gate().admitted() < kPlaces && Clock::now() < full_by) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_EQ(server_->core().gate().admitted(), kPlaces);
  const tts::Error elsewhere = CallOnAnotherConnection(Request("Elsewhere."));
  EXPECT_FALSE(elsewhere) << elsewhere.text();
  for (std::thread& t : threads) t.join();
  int served = 0, made_way = 0;
  for (const Outcome& out : busy) {
    if (!out.error) {
      ++served;
      continue;
    }
    EXPECT_EQ(out.error.code(), StatusCode::kResourceExhausted) << out.error.text();
    if (out.error.text().find("went to a call of a connection that held fewer") != std::string::npos) ++made_way;
  }
  // Every place but the one given up; the rest were refused at once.
  EXPECT_EQ(served, kPlaces - 1);
  EXPECT_EQ(made_way, 1);
}

// A call keeps its place until its client has the audio. A client that
// takes nothing (a reply it leaves unsent, a stream it does not read)
// gives its place to others after step_aside_after, and is cancelled at
// the stall timeout.
TEST_F(SpeechServiceTest, AClientThatTakesNothingHoldsItsPlaceOnlyForAWhile) {
  for (const Method method : {Method::kBytes, Method::kStream}) {
    SCOPED_TRACE(Name(method));
    ASSERT_NO_FATAL_FAILURE(
        StartServer({.max_queue = 0, .stall_timeout = milliseconds(2500), .step_aside_after = milliseconds(500)}));
    const AdmissionGate& gate = server_->core().gate();
    auto wait_until = [](const std::function<bool()>& done) {
      const auto until = Clock::now() + milliseconds(5000);
      while (!done() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
      return done();
    };
    tts_grpc::testing_support::ClientThatReadsNothing stalled(server_->port());
    grpc::ClientContext stream_ctx;
    std::optional<tts::Result<std::unique_ptr<tts_grpc::TTSService_GenerateTTSStreamClient>>> stream;
    if (method == Method::kBytes) {
      flite_->Set({.pieces = RampPieces({1000})});
      ASSERT_TRUE(stalled.Call("/" + std::string(tts_grpc::TTSServiceDescriptor.service_name) + "/GenerateTTS",
                               Request("Unread.").SerializeAsString()));
      // Spoken, answered, and not yet out.
      ASSERT_TRUE(wait_until([&] { return flite_->started() == 1 && !LogLines().empty(); }));
    } else {
      flite_->Set({.pieces = {Ramp(16000)}, .endless = true});
      stream.emplace(stub_->GenerateTTSStream(stream_ctx, Request("Unread.")));  // and never read
      ASSERT_TRUE(stream->ok()) << stream->error().text();
      ASSERT_TRUE(wait_until([&] { return gate.admitted() == 1; }));
    }
    ASSERT_EQ(gate.admitted(), 1) << testing::PrintToString(LogLines());
    const Outcome refused = Call(Method::kBytes, Request("Waits."), milliseconds(20000));
    EXPECT_EQ(refused.error.code(), StatusCode::kResourceExhausted) << refused.error.text();
    ASSERT_TRUE(wait_until([&] { return gate.aside() == 1; }));
    flite_->Set({.pieces = RampPieces({1000})});
    const Outcome served = Call(Method::kBytes, Request("Served."), milliseconds(20000));
    EXPECT_FALSE(served.error) << served.error.text();
    // Cancelled at the stall timeout: nothing is held any more.
    ASSERT_TRUE(wait_until([&] { return gate.aside() == 0 && gate.admitted() == 0; }));
    if (method == Method::kStream) {
      bool logged = false;
      for (const std::string& line : LogLines())
        logged |= line.find("the client read nothing for 2.5 s") != std::string::npos;
      EXPECT_TRUE(logged);
    }
  }
}

// A call holds no thread of its own: with every place taken by calls of
// all three methods in flight (replies still being made, streams their
// clients do not read), the process has about the threads it had before
// them, not one more per call.
TEST_F(SpeechServiceTest, CallsInFlightHoldNoThread) {
  ASSERT_NO_FATAL_FAILURE(StartServer({.max_queue = 31}));
  const AdmissionGate& gate = server_->core().gate();
  const int places = gate.capacity();
  // The RPC library starts its threads as it needs them: a call of each
  // method first.
  flite_->Set({.pieces = RampPieces({10})});
  for (Method method : kMethods) ASSERT_FALSE(Call(method, Request("Warm.")).error) << Name(method);
  // A unary call keeps its place until gRPC is done with its reply, which
  // its client may have a moment before.
  ASSERT_TRUE(tts_test::WaitFor([&] { return gate.admitted() == 0; }, milliseconds(10000)));
  const long threads_before = testing_support::ThreadCount("self");

  flite_->Set({.pieces = {Ramp(1600)}, .pause = milliseconds(5), .endless = true});
  const std::string service = "/" + std::string(tts_grpc::TTSServiceDescriptor.service_name) + "/";
  const std::string paths[] = {service + "GenerateTTS", service + "GenerateTTSStream",
                               service + "GenerateTTSLocalFile"};
  std::vector<std::unique_ptr<tts_grpc::testing_support::ClientThatReadsNothing>> clients;
  for (int i = 0; i < places; ++i) {
    clients.push_back(std::make_unique<tts_grpc::testing_support::ClientThatReadsNothing>(server_->port()));
    ASSERT_TRUE(clients.back()->Call(paths[i % 3], Request("Endless.").SerializeAsString()));
  }
  ASSERT_TRUE(tts_test::WaitFor([&] { return gate.admitted() == places; }, milliseconds(10000)))
      << gate.admitted() << " of " << places;
  ASSERT_TRUE(flite_->WaitForStarts(1));
  const long threads_during = testing_support::ThreadCount("self");
  std::printf("%d calls in flight: %ld threads, %ld before them\n", places, threads_during, threads_before);
  // The library's own pools may grow a little under a burst; a thread per
  // call would be `places` more.
  EXPECT_LT(threads_during - threads_before, places / 4) << "threads before: " << threads_before;
  clients.clear();
  EXPECT_TRUE(tts_test::WaitFor([&] { return gate.admitted() == 0; }, milliseconds(10000)));
}

TEST_F(SpeechServiceTest, DeadlineStopsTheSynthesis) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  flite_->Set({.pieces = {Ramp(160)}, .pause = milliseconds(10), .endless = true});
  for (Method method : kMethods) {
    SCOPED_TRACE(Name(method));
    const auto start = Clock::now();
    const Outcome out = Call(method, Request("Forever."), milliseconds(300));
    EXPECT_EQ(out.error.code(), StatusCode::kDeadlineExceeded) << out.error.text();
    EXPECT_LT(Clock::now() - start, milliseconds(3000));
    // On a loaded machine the deadline can pass before the call reaches the
    // engine; then the call leaves the queue and the engine never starts.
    EXPECT_TRUE(flite_->WaitUntilAllStopped()) << "the engine was never told to stop";
  }
  EXPECT_GT(flite_->started(), 0);
  // The only worker is free again: a call after them is served.
  flite_->Set({.pieces = RampPieces({10})});
  EXPECT_FALSE(Call(Method::kBytes, Request("Hi."), milliseconds(5000)).error);
}

TEST_F(SpeechServiceTest, ClientCancelStopsTheStream) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  flite_->Set({.pieces = {Ramp(8000)}, .pause = milliseconds(10), .endless = true});
  grpc::ClientContext ctx;
  auto stream = stub_->GenerateTTSStream(ctx, Request("Forever."));
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  auto first = (*stream)->Recv();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ((*first)->audio_content().size(), 8000u * 4);
  ctx.TryCancel();
  tts::Error end;
  for (int i = 0; i < 1000 && !end; ++i) {
    auto next = (*stream)->Recv();
    if (!next.ok()) end = next.error();
  }
  EXPECT_EQ(end.code(), StatusCode::kCanceled) << end.text();
  EXPECT_TRUE(flite_->WaitForStops(1)) << "the engine was never told to stop";
}

TEST_F(SpeechServiceTest, CallsBeyondTheQueueAreTurnedAwayAtOnce) {
  TTS_SKIP_UNDER_THREAD_SANITIZER("it bounds the time to refuse a call (250 ms)");
  const Pieces pieces = RampPieces({800, 800, 800, 800, 800, 800, 800, 800});
  for (int max_queue : {0, 1, 3}) {
    SCOPED_TRACE("max_queue=" + std::to_string(max_queue));
    ASSERT_NO_FATAL_FAILURE(StartServer({.max_queue = max_queue}));
    flite_->Set({.pieces = pieces, .pause = milliseconds(40)});
    const int started_before = flite_->started();
    const AdmissionGate& gate = server_->core().gate();
    // One call synthesizing on the only worker and max_queue waiting.
    std::vector<Outcome> admitted(1 + max_queue);
    std::vector<std::thread> threads;
    for (int i = 0; i <= max_queue; ++i) {
      threads.emplace_back([&, i] { admitted[i] = Call(kMethods[i % 3], Request("Slow."), milliseconds(20000)); });
      if (i == 0) {
        EXPECT_TRUE(flite_->WaitForStarts(started_before + 1));
      }
    }
    const auto full_by = Clock::now() + milliseconds(5000);
    while (server_->pool().calls_waiting() < max_queue && Clock::now() < full_by) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_EQ(gate.admitted(), 1 + max_queue);
    EXPECT_EQ(server_->pool().calls_waiting(), max_queue);

    for (Method method : kMethods) {
      const auto start = Clock::now();
      const Outcome refused = Call(method, Request("One too many."), milliseconds(20000));
      EXPECT_EQ(refused.error.code(), StatusCode::kResourceExhausted) << refused.error.text();
      EXPECT_LT(Clock::now() - start, milliseconds(250)) << Name(method) << " was not refused at once";
    }
    for (std::thread& t : threads) t.join();
    for (const Outcome& out : admitted) {
      EXPECT_FALSE(out.error) << out.error.text();
      EXPECT_EQ(out.audio, WireBytes(pieces));
    }
    EXPECT_EQ(flite_->started(), started_before + 1 + max_queue);
  }
}

TEST_F(SpeechServiceTest, WaitingCallLeavesTheQueueAtItsDeadline) {
  ASSERT_NO_FATAL_FAILURE(StartServer({.max_queue = 1}));
  flite_->Set({.pieces = RampPieces({100, 100, 100, 100, 100, 100, 100, 100, 100, 100}), .pause = milliseconds(60)});
  Outcome first;
  std::thread slow([&] { first = Call(Method::kStream, Request("Slow."), milliseconds(20000)); });
  EXPECT_TRUE(flite_->WaitForStarts(1));
  const Outcome waiting = Call(Method::kBytes, Request("Waits."), milliseconds(200));
  EXPECT_EQ(waiting.error.code(), StatusCode::kDeadlineExceeded) << waiting.error.text();
  // Its place is free again: another call may wait (and is served).
  const auto left_by = Clock::now() + milliseconds(2000);
  while (server_->core().gate().admitted() != 1 && Clock::now() < left_by) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_EQ(server_->core().gate().admitted(), 1);
  EXPECT_EQ(server_->pool().calls_waiting(), 0);
  const Outcome next = Call(Method::kBytes, Request("Next."), milliseconds(20000));
  EXPECT_FALSE(next.error) << next.error.text();
  slow.join();
  EXPECT_FALSE(first.error) << first.error.text();
  EXPECT_EQ(flite_->started(), 2);  // the call that gave up never synthesized
}

TEST_F(SpeechServiceTest, ConcurrentClientsEachGetTheirOwnAudio) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Each text has its own samples, so audio crossing between calls shows.
  auto pieces_for = [](std::string_view text) {
    const size_t seed = std::hash<std::string_view>{}(text) % 50000;
    return Pieces{Ramp(3000, seed), Ramp(5001, seed + 3000), Ramp(17, seed + 8001)};
  };
  flite_->Set({.pieces_for_text = pieces_for, .pause = milliseconds(3)});
  espeak_->Set({.sample_rate = 22050, .pieces_for_text = pieces_for, .pause = milliseconds(3)});
  constexpr int kClients = 8;
  std::vector<Outcome> outcomes(kClients);
  std::vector<std::string> texts(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    texts[i] = "Client number " + std::to_string(i) + " speaks.";
    threads.emplace_back([&, i] {
      outcomes[i] = Call(kMethods[i % 3], Request(texts[i], i % 2 ? "if_giulia" : "am_paul"), milliseconds(30000));
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    ASSERT_FALSE(outcomes[i].error) << outcomes[i].error.text();
    EXPECT_EQ(outcomes[i].audio, WireBytes(pieces_for(texts[i])));
    for (int r : outcomes[i].sample_rates) EXPECT_EQ(r, i % 2 ? 22050 : 16000);
  }
}

TEST_F(SpeechServiceTest, ShutdownLetsACallInFlightFinish) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const Pieces pieces = RampPieces({1600, 1600, 1600, 1600, 1600, 1600, 1600, 1600, 1600, 1600});
  flite_->Set({.pieces = pieces, .pause = milliseconds(50)});  // about half a second
  Outcome in_flight;
  std::atomic<bool> call_ended{false};
  std::thread call([&] {
    in_flight = Call(Method::kStream, Request("Slow."), milliseconds(20000));
    call_ended = true;
  });
  EXPECT_TRUE(flite_->WaitForStarts(1));
  const auto start = Clock::now();
  std::thread stopper([&] { server_->Shutdown(milliseconds(5000)); });
  // From the moment the stop begins, new connections are refused (a proxy
  // passes their calls to another replica) while the call goes on.
  bool refused = false;
  for (const auto until = Clock::now() + milliseconds(5000); !refused && Clock::now() < until;) {
    refused = tts::ConnectTcp("127.0.0.1", server_->port()) == ECONNREFUSED;
    if (!refused) std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_TRUE(refused) << "the stopping server still took new connections";
  EXPECT_FALSE(call_ended) << "the call ended before the server stopped listening";
  call.join();
  stub_.reset();  // the client leaves once its call is done
  stopper.join();
  const auto shutdown_took = Clock::now() - start;
  EXPECT_FALSE(in_flight.error) << in_flight.error.text();
  EXPECT_EQ(in_flight.audio, WireBytes(pieces));
  EXPECT_EQ(flite_->stopped(), 0);
  // Shutdown returns once the last call has ended and its client has gone,
  // not at the end of the grace.
  EXPECT_LT(shutdown_took, milliseconds(3000));
  server_->Wait();
  server_->Shutdown(milliseconds(5000));  // again: nothing to do

  Connect();
  const Outcome after = Call(Method::kBytes, Request("Too late."), milliseconds(5000));
  EXPECT_EQ(after.error.code(), StatusCode::kUnavailable) << after.error.text();
}

// A client still connected after its call may still be reading the call's
// last audio: the server keeps the connection open for it (up to the grace)
// and turns away any new call meanwhile.
TEST_F(SpeechServiceTest, ShutdownWaitsForClientsToLeaveAndRefusesNewCalls) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_FALSE(Call(Method::kStream, Request("Before.")).error);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server_->Shutdown(milliseconds(20000));
    stopped = true;
  });
  for (Method method : kMethods) {
    SCOPED_TRACE(Name(method));
    // The first calls may come before the stop has begun.
    Outcome refused = Call(method, Request("During."), milliseconds(5000));
    for (const auto until = Clock::now() + milliseconds(5000); !refused.error && Clock::now() < until;) {
      std::this_thread::sleep_for(milliseconds(5));
      refused = Call(method, Request("During."), milliseconds(5000));
    }
    EXPECT_EQ(refused.error.code(), StatusCode::kUnavailable) << refused.error.text();
    EXPECT_NE(refused.error.text().find("the service is stopping"), std::string::npos) << refused.error.text();
  }
  EXPECT_FALSE(stopped) << "the server stopped while a client was still connected";
  const auto left = Clock::now();
  stub_.reset();
  stopper.join();
  EXPECT_LT(Clock::now() - left, milliseconds(10000)) << "the server waited out the grace";
  const std::vector<std::string> lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(" status=Unavailable"), std::string::npos) << lines.back();
}

TEST_F(SpeechServiceTest, ShutdownCancelsCallsStillRunningAfterTheGrace) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  flite_->Set({.pieces = {Ramp(160)}, .pause = milliseconds(10), .endless = true});
  Outcome in_flight;
  std::thread call([&] { in_flight = Call(Method::kStream, Request("Forever."), milliseconds(30000)); });
  EXPECT_TRUE(flite_->WaitForStarts(1));
  const auto start = Clock::now();
  server_->Shutdown(milliseconds(200));
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
  EXPECT_TRUE(flite_->WaitForStops(1)) << "the engine was never told to stop";
  call.join();
  EXPECT_TRUE(in_flight.error) << "a call cut off by the shutdown ended with OK";
}

TEST_F(SpeechServiceTest, LogsOneLinePerCallWithoutTheText) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  flite_->Set({.sample_rate = 16000, .pieces = {Ramp(8000)}});
  const std::string secret = "Launch code seven seven one.";
  ASSERT_FALSE(Call(Method::kStream, Request(secret)).error);
  ASSERT_TRUE(Call(Method::kBytes, Request(secret, "xx")).error);
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string bytes = "text_bytes=" + std::to_string(secret.size());
  EXPECT_NE(lines[0].find("GenerateTTSStream voice=\"bm_george\" " + bytes + " audio_seconds=0.500 "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" status=OK"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("GenerateTTS voice=\"xx\" " + bytes), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" status=InvalidArgument"), std::string::npos) << lines[1];
  for (const std::string& line : lines) EXPECT_EQ(line.find("Launch"), std::string::npos) << line;
}

TEST(SpeechServer, StartFailsCleanlyWhereItCannotListen) {
  Synthesizer synthesizer(std::make_unique<ScriptedEngine>(), std::make_unique<ScriptedEngine>());
  tts::Logger log([](std::string_view) {}, [] { return std::tm{}; }, [](int) { std::abort(); });
  // A second server on a port in use must not start (gRPC would otherwise
  // share the port and split the calls between the two).
  auto first = ServiceUnderTest::Start("127.0.0.1:0", {.output_dir = "/tmp"}, synthesizer, log);
  ASSERT_TRUE(first.ok()) << first.error().text();
  const std::string busy = "127.0.0.1:" + std::to_string((*first)->port());
  const struct {
    std::string listen;
    std::string error;
  } cases[] = {
      {busy, "cannot listen on " + busy + ": address already in use"},
      {"unix:/nonexistent-dir/tts.sock", "cannot listen on unix:/nonexistent-dir/tts.sock: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto server = ServiceUnderTest::Start(c.listen, {.output_dir = "/tmp"}, synthesizer, log);
    ASSERT_FALSE(server.ok()) << c.listen;
    EXPECT_EQ(server.error().text(), c.error);
  }
}

}  // namespace
}  // namespace tts_server
