// Live speech on a real RPC server through the generated stub: text in
// pieces, the end, a cancel, bad input, on scripted engines; the same speech
// however the text is split, and what a cancel reports, on the worker
// program's real engines. The target defines TTS_SYNTHESIS_WORKER_BINARY.

#include "llm/tts_server/grpc/live_service.h"

#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "llm/tts_server/audio/g711.h"
#include "llm/tts_server/core/admission.h"
#include "llm/tts_server/synthesis/speech_engine.h"
#include "llm/tts_server/synthesis/synthesizer.h"
#include "llm/tts_server/testing/scripted_engine.h"
#include "llm/tts_server/testing/service_under_test.h"
#include "llm/tts_server/workers/worker_process.h"
#include "tts_server/live/v1/live.grpc.pb.h"

namespace tts_server {
namespace {

using GeneratedLiveSpeech = ::tts_server::live::v1::LiveSpeech;
using std::chrono::milliseconds;
using testing_support::Behaviour;
using testing_support::Ramp;
using testing_support::ScriptedEngine;
using testing_support::ServiceConfig;
using testing_support::ServiceUnderTest;
using tts_grpc::LiveReply;
using tts_grpc::LiveRequest;

LiveRequest Start(const std::string& voice = "bm_george", std::optional<float> rate = std::nullopt) {
  LiveRequest r;
  r.mutable_start()->set_voice_model(voice);
  if (rate) r.mutable_start()->set_speaking_rate(*rate);
  return r;
}
// The audio a start asks for; each field is set only when given.
struct AudioAsk {
  const char* format = nullptr;
  std::optional<int> sample_rate = std::nullopt;
  std::optional<int> frame_ms = std::nullopt;
};
LiveRequest StartWith(const AudioAsk& ask, const std::string& voice = "bm_george") {
  LiveRequest r = Start(voice);
  if (ask.format != nullptr) r.mutable_start()->set_response_format(ask.format);
  if (ask.sample_rate) r.mutable_start()->set_sample_rate(*ask.sample_rate);
  if (ask.frame_ms) r.mutable_start()->set_frame_ms(*ask.frame_ms);
  return r;
}
LiveRequest Text(const std::string& text) {
  LiveRequest r;
  r.set_text(text);
  return r;
}
LiveRequest Cancel() {
  LiveRequest r;
  r.set_cancel(true);
  return r;
}

// What a live call answered.
struct LiveOutcome {
  std::vector<tts_grpc::LiveReply> words;  // the word messages, in order
  size_t audio_bytes_before_word = 0;      // of the last word message
  int64_t spoken_text_end = -1;
  std::vector<size_t> audio_bytes_before_words;  // for each word message
  std::string audio;
  std::vector<size_t> audio_sizes;  // of each audio message
  int audio_messages = 0;
  std::vector<int> rates;
  bool ended = false;  // an end message came
  bool audio_after_end = false;
  double end_audio_seconds = 0;
  // Each mark message's name, audio start and the audio bytes before it.
  std::vector<std::tuple<std::string, double, size_t>> marks;
  grpc::Status status;
};

class LiveServiceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const bool kept_open = (grpc_init(), true);
    (void)kept_open;
  }

  LiveServiceTest() {
    auto flite = std::make_unique<ScriptedEngine>();
    flite_ = flite.get();
    synthesizer_ = std::make_unique<Synthesizer>(std::move(flite), std::make_unique<ScriptedEngine>());
    // A tenth of a second of audio per text, and the texts remembered.
    Behaviour tenth;
    tenth.pieces_for_text = [this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mu_);
      texts_.emplace_back(text);
      return testing_support::Pieces{Ramp(1600)};
    };
    // Its words share the tenth of a second evenly.
    tenth.words_for_text = [](std::string_view text) { return testing_support::EvenWordMarks(text, 1600); };
    flite_->Set(tenth);
  }

  // On the scripted engines; with `real_workers`, on the worker program's
  // real engines instead.
  void StartServer(ServiceConfig config = {}, bool real_workers = false) {
    char pattern[] = "/tmp/tts_live_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    config.output_dir = dir_;
    auto started = real_workers ? ServiceUnderTest::Start(
                                      "127.0.0.1:0", std::move(config),
                                      WorkerProcesses({TTS_SYNTHESIS_WORKER_BINARY}, milliseconds(10000)), log_)
                                : ServiceUnderTest::Start("127.0.0.1:0", std::move(config), *synthesizer_, log_);
    ASSERT_TRUE(started.ok()) << started.error().text();
    server_ = std::move(started).value();
    stub_ = GeneratedLiveSpeech::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    server_.reset();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Reads every reply until the call ends.
  static LiveOutcome ReadAll(grpc::ClientReaderWriter<LiveRequest, LiveReply>& call) {
    LiveOutcome out;
    LiveReply reply;
    while (call.Read(&reply)) {
      if (reply.has_audio()) {
        out.audio_after_end |= out.ended;
        out.audio += reply.audio().audio_content();
        out.audio_sizes.push_back(reply.audio().audio_content().size());
        out.rates.push_back(reply.audio().audio_sample_rate());
        ++out.audio_messages;
      } else if (reply.has_word()) {
        out.words.push_back(reply);
        out.audio_bytes_before_word = out.audio.size();
        out.audio_bytes_before_words.push_back(out.audio.size());
      } else if (reply.has_mark()) {
        out.marks.emplace_back(reply.mark().name(), reply.mark().audio_start(), out.audio.size());
      } else if (reply.has_end()) {
        out.ended = true;
        out.end_audio_seconds = reply.end().audio_seconds();
        out.spoken_text_end = reply.end().spoken_text_end();
      }
    }
    out.status = call.Finish();
    return out;
  }

  LiveOutcome Session(const std::vector<LiveRequest>& requests) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    auto call = stub_->Speak(&ctx);
    for (const LiveRequest& r : requests) {
      if (!call->Write(r)) break;
    }
    call->WritesDone();
    return ReadAll(*call);
  }

  // The engine speaks every text as pieces of `samples` samples, one every
  // 5 ms, until it is stopped.
  void SpeakEndlessly(size_t samples) {
    Behaviour endless;
    endless.pieces = {Ramp(samples)};
    endless.pause = milliseconds(5);
    endless.endless = true;
    flite_->Set(endless);
  }

  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }

  ScriptedEngine* flite_;
  std::unique_ptr<Synthesizer> synthesizer_;
  std::mutex mu_;
  std::vector<std::string> texts_;  // guarded by mu_
  tts::Logger log_{[](std::string_view) {}, [] { return std::tm{}; }, [](int) { std::abort(); }};
  std::string dir_;
  std::unique_ptr<ServiceUnderTest> server_;
  std::unique_ptr<GeneratedLiveSpeech::Stub> stub_;
};

// Text sent in pieces, split inside words and characters, is spoken clause
// by clause; the end follows the audio, and the call ends OK.
TEST_F(LiveServiceTest, TextInPiecesIsSpokenByClausesThenTheEnd) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string text = "Hello there, my good friend. Caf\xC3\xA9 time";
  std::vector<LiveRequest> requests{Start()};
  for (size_t at = 0; at < text.size(); at += 3) requests.push_back(Text(text.substr(at, 3)));
  const LiveOutcome out = Session(requests);
  EXPECT_TRUE(out.status.ok()) << out.status.error_message();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Hello there, my good friend.", "Caf\xC3\xA9 time"}));
  EXPECT_EQ(out.audio.size(), 2u * 1600 * 4);
  for (int rate : out.rates) EXPECT_EQ(rate, 16000);
  EXPECT_TRUE(out.ended);
  EXPECT_FALSE(out.audio_after_end);
  EXPECT_DOUBLE_EQ(out.end_audio_seconds, 0.2);
  // Every word, at its offsets in the text as sent, in order, each before
  // its audio, inside the audio.
  std::vector<std::string> words;
  double last_start = -1;
  for (const LiveReply& reply : out.words) {
    const auto& w = reply.word();
    words.push_back(w.word());
    EXPECT_EQ(text.substr(w.text_start(), w.text_end() - w.text_start()), w.word());
    EXPECT_GE(w.audio_start(), last_start);
    EXPECT_LE(w.audio_start(), w.audio_end());
    EXPECT_LE(w.audio_end(), 0.2 + 1e-9);
    last_start = w.audio_start();
  }
  EXPECT_EQ(words, (std::vector<std::string>{"Hello", "there,", "my", "good", "friend.", "Caf\xC3\xA9", "time"}));
  EXPECT_EQ(out.words.back().word().audio_start(), 0.15);
  EXPECT_EQ(out.spoken_text_end, static_cast<int64_t>(text.size()));
}

// An SSML text's marks come as mark messages, with the audio time of what
// follows them, before that audio.
TEST_F(LiveServiceTest, SsmlMarksComeBeforeTheAudioAfterThem) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const LiveOutcome out = Session(
      {Start(), Text(R"(<speak><mark name="a"/>Hello, <mark name="b"/>)"), Text(R"(there.<mark name="c"/></speak>)")});
  EXPECT_TRUE(out.status.ok()) << out.status.error_message();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Hello,", "there."}));
  // Each piece is 0.1 s of float samples.
  EXPECT_EQ(out.marks, (std::vector<std::tuple<std::string, double, size_t>>{
                           {"a", 0.0, 0}, {"b", 0.1, 1600 * 4}, {"c", 0.2, 2 * 1600 * 4}}));
}

TEST_F(LiveServiceTest, BadInputIsRefusedWithNothingSpoken) {
  ServiceConfig config;
  config.max_text_bytes = 40;
  ASSERT_NO_FATAL_FAILURE(StartServer(config));
  struct Case {
    const char* name;
    std::vector<LiveRequest> requests;
    std::string message;
  };
  const std::string kilobyte(1024, 'x');
  const Case cases[] = {
      {"text before the start", {Text("Hello.")}, "the first message of a live call must be its start"},
      {"a second start", {Start(), Text("Hello"), Start()}, "a live call has one start, its first message"},
      {"an unknown voice", {Start("xx_nobody"), Text("Hello.")}, ""},
      {"a rate out of range",
       {Start("bm_george", 9.0f), Text("Hello.")},
       "invalid speaking rate 9: it must be between 0.25 and 4"},
      {"invalid UTF-8", {Start(), Text("Hello \xC3"), Text("(")}, "the text is not valid UTF-8 (at byte 6)"},
      {"past the text bound",
       {Start(), Text(std::string(30, 'a')), Text(std::string(11, 'b'))},
       "the text is longer than 40 bytes, the most a call may send"},
      {"ending inside a character",
       {Start(), Text("Hello \xE2\x80")},
       "the text ends inside a UTF-8 character (at byte 6)"},
      {"bad SSML", {Start(), Text("<speak><audio/></speak>")}, "SSML: unsupported element <audio> at line 1, column 8"},
      // The audio's form, each refusal naming its field.
      {"a compressed format",
       {StartWith({.format = "mp3"}), Text("Hello.")},
       "response_format \"mp3\" is not offered on live calls (pcm, wav, mulaw or alaw)"},
      {"a format's name in capitals",
       {StartWith({.format = "PCM"}), Text("Hello.")},
       "response_format \"PCM\" is not offered on live calls (pcm, wav, mulaw or alaw)"},
      {"a format's name of a kilobyte",
       {StartWith({.format = kilobyte.c_str()}), Text("Hello.")},
       "response_format \"xxxxxxxxxxxxxxxx...\" is not offered on live calls (pcm, wav, mulaw or alaw)"},
      {"a rate pcm does not offer",
       {StartWith({.format = "pcm", .sample_rate = 11025}), Text("Hello.")},
       "sample_rate: 11025 Hz is not offered for pcm (8000, 16000, 22050, 24000, 44100 or 48000)"},
      {"mulaw off the telephone rate",
       {StartWith({.format = "mulaw", .sample_rate = 16000}), Text("Hello.")},
       "sample_rate: 16000 Hz is not offered for mulaw (8000 only)"},
      {"a float32 rate not offered",
       {StartWith({.sample_rate = -16000}), Text("Hello.")},
       "sample_rate: -16000 Hz is not offered for float32 (8000, 16000, 22050, 24000, 44100 or 48000)"},
      {"frames too long",
       {StartWith({.format = "alaw", .frame_ms = 70}), Text("Hello.")},
       "frame_ms: frame_ms 70 is not offered (10 to 60)"},
      {"frames too short",
       {StartWith({.frame_ms = 5}), Text("Hello.")},
       "frame_ms: frame_ms 5 is not offered (10 to 60)"},
      {"frames of wav",
       {StartWith({.format = "wav", .frame_ms = 20}), Text("Hello.")},
       "frame_ms: frames need a format without a header (float32, pcm, mulaw or alaw), not wav"},
      {"frames of part of a sample",
       {StartWith({.format = "pcm", .sample_rate = 22050, .frame_ms = 15}), Text("Hello.")},
       "frame_ms: frame_ms 15 at 22050 Hz is not a whole number of samples"},
      // float32 at its default rate is at the voice's: espeak-ng's 22050 Hz.
      {"frames of part of the voice's sample",
       {StartWith({.frame_ms = 25}, "ef_dora"), Text("Hola.")},
       "frame_ms: frame_ms 25 at 22050 Hz is not a whole number of samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LiveOutcome out = Session(c.requests);
    EXPECT_EQ(out.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << out.status.error_message();
    if (!c.message.empty()) {
      EXPECT_EQ(out.status.error_message(), c.message);
    }
    EXPECT_TRUE(out.audio.empty());
    EXPECT_FALSE(out.ended);
  }
  EXPECT_TRUE(Texts().empty());
}

// A cancel stops the audio at once: the end comes next, then Cancelled.
TEST_F(LiveServiceTest, ACancelEndsTheAudioAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  SpeakEndlessly(1600);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  auto call = stub_->Speak(&ctx);
  ASSERT_TRUE(call->Write(Start()));
  ASSERT_TRUE(call->Write(Text("Forever and ever. ")));
  LiveReply first;
  ASSERT_TRUE(call->Read(&first));
  ASSERT_TRUE(first.has_audio());
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(call->Write(Cancel()));
  LiveOutcome out = ReadAll(*call);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, milliseconds(1000));
  EXPECT_TRUE(out.ended);
  EXPECT_FALSE(out.audio_after_end);
  EXPECT_EQ(out.status.error_code(), grpc::StatusCode::CANCELLED) << out.status.error_message();
  EXPECT_TRUE(flite_->WaitUntilAllStopped());
}

// A live call whose client reads nothing is held to the stall rules of every
// call: it steps aside, then is cancelled at the stall timeout, and holds
// nothing after.
TEST_F(LiveServiceTest, AClientThatReadsNothingStepsAsideThenIsCancelled) {
  ServiceConfig config;
  config.stall_timeout = milliseconds(1500);
  config.step_aside_after = milliseconds(300);
  ASSERT_NO_FATAL_FAILURE(StartServer(config));
  Behaviour endless;
  endless.pieces = {Ramp(16000)};
  endless.endless = true;
  flite_->Set(endless);
  const AdmissionGate& gate = server_->core().gate();
  auto wait_until = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + milliseconds(10000);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
    return done();
  };
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  auto call = stub_->Speak(&ctx);
  ASSERT_TRUE(call->Write(Start()));
  ASSERT_TRUE(call->Write(Text("Never read. ")));
  // Not read: the audio fills the transport's windows and the call waits.
  ASSERT_TRUE(wait_until([&] { return gate.aside() == 1; })) << "the call never stepped aside";
  const auto aside_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return gate.aside() == 0 && gate.admitted() == 0; })) << "the call was never cancelled";
  EXPECT_GE(std::chrono::steady_clock::now() - aside_at, milliseconds(1000)) << "cancelled before the stall timeout";
  const LiveOutcome out = ReadAll(*call);
  EXPECT_EQ(out.status.error_code(), grpc::StatusCode::CANCELLED) << out.status.error_message();
  EXPECT_FALSE(out.ended);
  EXPECT_TRUE(flite_->WaitUntilAllStopped());
}

// The words a call's replies name, with their timings.
std::vector<std::string> WordsOf(const LiveOutcome& out) {
  std::vector<std::string> words;
  for (const LiveReply& r : out.words) words.push_back(r.word().SerializeAsString());
  return words;
}

// On real engines the same text gives the same audio and the same timings
// however it is split: in two at every byte, and a byte at a time. The
// timings are ordered, inside the audio, and name the words as written.
TEST_F(LiveServiceTest, RealSpeechDoesNotDependOnHowTheTextWasSplit) {
  ASSERT_NO_FATAL_FAILURE(StartServer({}, /*real_workers=*/true));
  const std::string text = "Dr. Smith owes 42, caf\xC3\xA9 au lait.";
  const LiveOutcome whole = Session({Start(), Text(text)});
  ASSERT_TRUE(whole.status.ok()) << whole.status.error_message();
  ASSERT_FALSE(whole.rates.empty());
  const double seconds = static_cast<double>(whole.audio.size()) / sizeof(float) / whole.rates[0];
  std::vector<std::string> written;
  double last_start = 0;
  for (const LiveReply& r : whole.words) {
    const auto& w = r.word();
    written.push_back(text.substr(w.text_start(), w.text_end() - w.text_start()));
    EXPECT_EQ(w.word(), written.back());
    EXPECT_GE(w.audio_start(), last_start) << w.word();
    EXPECT_LT(w.audio_start(), w.audio_end()) << w.word();
    EXPECT_LE(w.audio_end(), seconds + 1e-6) << w.word();
    last_start = w.audio_start();
  }
  // Read as a screen shows it (the default): "Dr." is read out, and the
  // word stands for all of it.
  EXPECT_EQ(written, (std::vector<std::string>{"Dr.", "Smith", "owes", "42", "caf\xC3\xA9", "au", "lait"}));
  EXPECT_EQ(whole.spoken_text_end, static_cast<int64_t>(text.size()) - 1);

  std::vector<std::vector<LiveRequest>> splits;
  for (size_t cut = 1; cut < text.size(); ++cut) {
    splits.push_back({Start(), Text(text.substr(0, cut)), Text(text.substr(cut))});
  }
  splits.push_back({Start()});
  for (char byte : text) splits.back().push_back(Text(std::string(1, byte)));
  for (size_t i = 0; i < splits.size(); ++i) {
    SCOPED_TRACE(i + 1 < splits.size() ? "cut at byte " + std::to_string(i + 1) : std::string("a byte at a time"));
    const LiveOutcome split = Session(splits[i]);
    ASSERT_TRUE(split.status.ok()) << split.status.error_message();
    EXPECT_TRUE(split.audio == whole.audio) << split.audio.size() << " bytes against " << whole.audio.size();
    EXPECT_EQ(WordsOf(split), WordsOf(whole));
    EXPECT_EQ(split.spoken_text_end, whole.spoken_text_end);
  }
}

// A cancel amid real speech: the end names the end of the last word whose
// audio came whole, and no audio follows it.
TEST_F(LiveServiceTest, ACancelReportsTheLastWordHeardWhole) {
  ASSERT_NO_FATAL_FAILURE(StartServer({}, /*real_workers=*/true));
  // About forty seconds of speech: far more than is made ahead of a reader.
  std::string text = "The first sentence is short.";
  for (int i = 0; i < 8; ++i) {
    text += " Another one goes on for a good while longer, with clauses, so that a cancel finds it still spoken.";
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  auto call = stub_->Speak(&ctx);
  ASSERT_TRUE(call->Write(Start()));
  ASSERT_TRUE(call->Write(Text(text)));
  LiveOutcome out;
  LiveReply reply;
  // Some words and a second of audio, then the cancel.
  int rate = 0;
  while (rate == 0 || out.audio.size() < static_cast<size_t>(rate) * sizeof(float)) {
    ASSERT_TRUE(call->Read(&reply));
    if (reply.has_word()) out.words.push_back(reply);
    if (reply.has_audio()) {
      rate = reply.audio().audio_sample_rate();
      out.audio += reply.audio().audio_content();
    }
  }
  ASSERT_TRUE(call->Write(Cancel()));
  LiveOutcome rest = ReadAll(*call);
  EXPECT_EQ(rest.status.error_code(), grpc::StatusCode::CANCELLED) << rest.status.error_message();
  ASSERT_TRUE(rest.ended);
  EXPECT_FALSE(rest.audio_after_end);
  out.audio += rest.audio;
  out.words.insert(out.words.end(), rest.words.begin(), rest.words.end());
  const double heard = static_cast<double>(out.audio.size()) / sizeof(float) / rate;
  int64_t last_whole = 0;
  for (const LiveReply& r : out.words) {
    if (r.word().audio_end() <= heard + 0.5 / rate) last_whole = r.word().text_end();
  }
  EXPECT_GT(last_whole, 0);
  EXPECT_LT(last_whole, static_cast<int64_t>(text.size()) - 1) << "the cancel came after the whole text was spoken";
  EXPECT_EQ(rest.spoken_text_end, last_whole);
}

// The bytes of one sample of `format` ("" for float32).
size_t SampleBytes(std::string_view format) {
  if (format.empty()) return 4;
  return format == "pcm" || format == "wav" ? 2 : 1;
}

// The samples of headerless audio in `format`, as floats of full scale 1.
std::vector<float> DecodeSamples(std::string_view format, std::string_view bytes) {
  std::vector<float> samples;
  const size_t size = SampleBytes(format);
  for (size_t at = 0; at + size <= bytes.size(); at += size) {
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
    if (size == 4) {
      samples.push_back(std::bit_cast<float>(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24));
    } else if (size == 2) {
      samples.push_back(static_cast<int16_t>(byte(0) | byte(1) << 8) / 32767.0f);
    } else {
      const auto code = static_cast<uint8_t>(byte(0));
      samples.push_back((format == "mulaw" ? MulawToLinear(code) : AlawToLinear(code)) / 32767.0f);
    }
  }
  return samples;
}

float Median(std::vector<float> samples) {
  if (samples.empty()) return NAN;
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

// The length of the WAV header `bytes` start with, each of its fields
// checked: 16-bit mono PCM at `rate` Hz, sizes unknown as a stream has them.
size_t WavHeaderSize(std::string_view bytes, int rate) {
  EXPECT_GE(bytes.size(), 44u);
  if (bytes.size() < 44) return bytes.size();
  const auto u16 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8;
  };
  const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(4), 0xFFFFFFFFu);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);  // integer PCM
  EXPECT_EQ(u16(22), 1u);  // mono
  EXPECT_EQ(u32(24), static_cast<uint32_t>(rate));
  EXPECT_EQ(u32(28), static_cast<uint32_t>(rate) * 2);
  EXPECT_EQ(u16(32), 2u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 0xFFFFFFFFu);
  return 44;
}

// Each word came before the message holding its first sample: fewer bytes
// had come than lie before that sample (`header` and samples of `format`).
void ExpectWordsBeforeTheirAudio(const LiveOutcome& out, std::string_view format, int rate, size_t header = 0) {
  ASSERT_EQ(out.words.size(), out.audio_bytes_before_words.size());
  for (size_t i = 0; i < out.words.size(); ++i) {
    const auto& w = out.words[i].word();
    const size_t first = header + static_cast<size_t>(std::floor(w.audio_start() * rate)) * SampleBytes(format);
    EXPECT_LE(out.audio_bytes_before_words[i], first) << w.word();
  }
}

// Every format and rate a start may ask for: audio at that rate on every
// message, as long as the speech (within the resampler's rounding) and at
// its level once decoded (a wrong law, byte order or scale would not be);
// the words timed as for float32, each before its audio; the end counts the
// speech. A client that asks nothing gets the voice's samples as made.
TEST_F(LiveServiceTest, EachFormatAndRateDecodesToTheSpeechAtThatRate) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string text = "Hello there, my good friend. Bye now.";
  const LiveOutcome plain = Session({Start(), Text(text)});
  ASSERT_TRUE(plain.status.ok()) << plain.status.error_message();
  std::vector<float> speech = Ramp(1600);
  speech.insert(speech.end(), speech.begin(), speech.end());
  EXPECT_EQ(DecodeSamples("", plain.audio), speech);
  ASSERT_FALSE(plain.words.empty());

  struct Case {
    AudioAsk ask;
    int rate;  // as sent
  };
  const Case cases[] = {
      {{.format = "", .sample_rate = 0, .frame_ms = 0}, 16000},
      {{.sample_rate = 8000}, 8000},
      {{.sample_rate = 22050}, 22050},
      {{.sample_rate = 48000}, 48000},
      {{.format = "pcm"}, 24000},
      {{.format = "pcm", .sample_rate = 16000}, 16000},
      {{.format = "pcm", .sample_rate = 44100}, 44100},
      {{.format = "wav"}, 24000},
      {{.format = "wav", .sample_rate = 8000}, 8000},
      {{.format = "mulaw"}, 8000},
      {{.format = "mulaw", .sample_rate = 8000}, 8000},
      {{.format = "alaw"}, 8000},
  };
  for (const Case& c : cases) {
    const std::string format = std::string(c.ask.format != nullptr ? c.ask.format : "");
    SCOPED_TRACE("\"" + format + "\" asked at " + std::to_string(c.ask.sample_rate.value_or(0)) + " Hz");
    const LiveOutcome out = Session({StartWith(c.ask), Text(text)});
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    EXPECT_TRUE(out.ended);
    EXPECT_FALSE(out.audio_after_end);
    EXPECT_DOUBLE_EQ(out.end_audio_seconds, 0.2);
    ASSERT_FALSE(out.rates.empty());
    for (int rate : out.rates) EXPECT_EQ(rate, c.rate);
    const size_t header = format == "wav" ? WavHeaderSize(out.audio, c.rate) : 0;
    EXPECT_EQ((out.audio.size() - header) % SampleBytes(format), 0u);
    const std::vector<float> samples = DecodeSamples(format, std::string_view(out.audio).substr(header));
    EXPECT_NEAR(static_cast<double>(samples.size()), 0.2 * c.rate, 2.0);
    EXPECT_NEAR(Median(samples), Median(speech), 0.02);
    EXPECT_EQ(WordsOf(out), WordsOf(plain));
    ExpectWordsBeforeTheirAudio(out, format, c.rate, header);
  }
}

// With frames every audio message is one frame of the length asked, in
// every headerless format and at every rate; the last frame's rest is the
// format's silence, and the end counts the speech only.
TEST_F(LiveServiceTest, FramesAreExactAndTheLastIsPaddedWithSilence) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // 103.125 ms a text: the speech never ends on a frame's edge.
  Behaviour uneven;
  uneven.pieces_for_text = [](std::string_view) { return testing_support::Pieces{Ramp(1650)}; };
  uneven.words_for_text = [](std::string_view text) { return testing_support::EvenWordMarks(text, 1650); };
  flite_->Set(uneven);
  const double seconds = 2 * 1650 / 16000.0;
  const float level = Median(Ramp(1650));
  struct Case {
    AudioAsk ask;
    int rate;  // as sent
    size_t frame_bytes;
    std::string silence;  // one sample
  };
  const Case cases[] = {
      {{.frame_ms = 20}, 16000, 320 * 4, std::string(4, '\0')},
      {{.sample_rate = 48000, .frame_ms = 30}, 48000, 1440 * 4, std::string(4, '\0')},
      {{.format = "pcm", .sample_rate = 8000, .frame_ms = 10}, 8000, 80 * 2, std::string(2, '\0')},
      {{.format = "pcm", .sample_rate = 22050, .frame_ms = 20}, 22050, 441 * 2, std::string(2, '\0')},
      {{.format = "mulaw", .frame_ms = 20}, 8000, 160, "\xFF"},
      {{.format = "alaw", .frame_ms = 60}, 8000, 480, "\xD5"},
  };
  for (const Case& c : cases) {
    const std::string format = std::string(c.ask.format != nullptr ? c.ask.format : "");
    SCOPED_TRACE("\"" + format + "\" at " + std::to_string(c.rate) + " Hz, " + std::to_string(*c.ask.frame_ms) +
                 " ms frames");
    const LiveOutcome out = Session({StartWith(c.ask), Text("Hello there, my good friend. Bye now.")});
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    EXPECT_TRUE(out.ended);
    EXPECT_DOUBLE_EQ(out.end_audio_seconds, seconds);
    for (int rate : out.rates) EXPECT_EQ(rate, c.rate);
    const size_t frame_samples = c.frame_bytes / c.silence.size();
    const double speech_samples = seconds * c.rate;
    const auto frames = static_cast<size_t>(std::ceil(speech_samples / static_cast<double>(frame_samples)));
    EXPECT_EQ(out.audio_sizes, std::vector<size_t>(frames, c.frame_bytes));
    // Past the speech (its length within the resampler's rounding), silence.
    const size_t speech_end = (static_cast<size_t>(speech_samples) + 2) * c.silence.size();
    ASSERT_LT(speech_end, out.audio.size());
    for (size_t at = speech_end; at < out.audio.size(); at += c.silence.size()) {
      ASSERT_EQ(out.audio.substr(at, c.silence.size()), c.silence) << "at byte " << at;
    }
    const std::string_view speech = std::string_view(out.audio).substr(0, speech_end - 4 * c.silence.size());
    EXPECT_NEAR(Median(DecodeSamples(format, speech)), level, 0.02);
    ExpectWordsBeforeTheirAudio(out, format, c.rate);
  }
}

// A cancelled call with frames ends on a whole frame: the audio taken goes
// out, the last frame padded, then the end, counting the speech sent.
TEST_F(LiveServiceTest, ACancelledCallWithFramesEndsOnAWholeFrame) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Pieces of 51.5625 ms: the audio taken seldom ends on a frame's edge.
  SpeakEndlessly(1650);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  auto call = stub_->Speak(&ctx);
  ASSERT_TRUE(call->Write(StartWith({.format = "mulaw", .frame_ms = 20})));
  ASSERT_TRUE(call->Write(Text("Forever and ever. ")));
  LiveReply first;
  do {
    ASSERT_TRUE(call->Read(&first));
  } while (!first.has_audio());
  EXPECT_EQ(first.audio().audio_content().size(), 160u);
  ASSERT_TRUE(call->Write(Cancel()));
  const LiveOutcome rest = ReadAll(*call);
  EXPECT_EQ(rest.status.error_code(), grpc::StatusCode::CANCELLED) << rest.status.error_message();
  ASSERT_TRUE(rest.ended);
  EXPECT_FALSE(rest.audio_after_end);
  for (size_t size : rest.audio_sizes) EXPECT_EQ(size, 160u);
  const double sent = (1.0 + static_cast<double>(rest.audio_sizes.size())) * 160;
  EXPECT_LE(rest.end_audio_seconds * 8000, sent + 1);
  EXPECT_GT(rest.end_audio_seconds * 8000, sent - 160);
  EXPECT_TRUE(flite_->WaitUntilAllStopped());
}

}  // namespace
}  // namespace tts_server
