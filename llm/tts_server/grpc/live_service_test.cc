// Live speech on a real RPC server with scripted engines, through the
// generated stub: text in pieces, the end, a cancel, bad input.

#include "llm/tts_server/grpc/live_service.h"

#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "experimental/users/wendlemoor/llm/tts_grpc/live.grpc.pb.h"
#include "llm/tts_server/synthesis/speech_engine.h"
#include "llm/tts_server/synthesis/synthesizer.h"
#include "llm/tts_server/testing/scripted_engine.h"
#include "llm/tts_server/testing/service_under_test.h"

namespace tts_server {
namespace {

using GeneratedLiveSpeech = ::experimental::users::wendlemoor::llm::tts_grpc::LiveSpeech;
using testing_support::Behaviour;
using testing_support::Ramp;
using testing_support::ScriptedEngine;
using testing_support::ServiceConfig;
using testing_support::ServiceUnderTest;
using tts_grpc::LiveReply;
using tts_grpc::LiveRequest;
using std::chrono::milliseconds;

LiveRequest Start(const std::string& voice = "bm_george", std::optional<float> rate = std::nullopt) {
  LiveRequest r;
  r.mutable_start()->set_voice_model(voice);
  if (rate) r.mutable_start()->set_speaking_rate(*rate);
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
  std::string audio;
  int audio_messages = 0;
  std::vector<int> rates;
  bool ended = false;          // an end message came
  bool audio_after_end = false;
  double end_audio_seconds = 0;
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
    tenth.words_for_text = [](std::string_view text) {
      std::vector<WordMark> marks;
      for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find(' ', at), text.size());
        marks.push_back(WordMark{.text_start = at, .text_end = end});
        at = end + 1;
      }
      for (size_t i = 0; i < marks.size(); ++i) {
        marks[i].first_sample = i * 1600 / marks.size();
        marks[i].end_sample = (i + 1) * 1600 / marks.size();
      }
      return marks;
    };
    flite_->Set(tenth);
  }

  void StartServer(ServiceConfig config = {}) {
    char pattern[] = "/tmp/tts_live_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    config.output_dir = dir_;
    auto started = ServiceUnderTest::Start("127.0.0.1:0", std::move(config), *synthesizer_, log_);
    ASSERT_TRUE(started.ok()) << started.error().text();
    server_ = std::move(started).value();
    stub_ = GeneratedLiveSpeech::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                                             grpc::InsecureChannelCredentials()));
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
        out.rates.push_back(reply.audio().audio_sample_rate());
        ++out.audio_messages;
      } else if (reply.has_word()) {
        out.words.push_back(reply);
        out.audio_bytes_before_word = out.audio.size();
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

TEST_F(LiveServiceTest, BadInputIsRefusedWithNothingSpoken) {
  ServiceConfig config;
  config.max_text_bytes = 40;
  ASSERT_NO_FATAL_FAILURE(StartServer(config));
  struct Case {
    const char* name;
    std::vector<LiveRequest> requests;
    std::string message;
  };
  const Case cases[] = {
      {"text before the start", {Text("Hello.")}, "the first message of a live call must be its start"},
      {"a second start", {Start(), Text("Hello"), Start()}, "a live call has one start, its first message"},
      {"an unknown voice", {Start("xx_nobody"), Text("Hello.")}, ""},
      {"a rate out of range", {Start("bm_george", 9.0f), Text("Hello.")}, "invalid speaking rate 9: it must be between 0.25 and 4"},
      {"invalid UTF-8", {Start(), Text("Hello \xC3"), Text("(")}, "the text is not valid UTF-8 (at byte 6)"},
      {"past the text bound", {Start(), Text(std::string(30, 'a')), Text(std::string(11, 'b'))},
       "the text is longer than 40 bytes, the most a call may send"},
      {"ending inside a character", {Start(), Text("Hello \xE2\x80")}, "the text ends inside a UTF-8 character (at byte 6)"},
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
  Behaviour endless;
  endless.pieces = {Ramp(1600)};
  endless.pause = milliseconds(5);
  endless.endless = true;
  flite_->Set(endless);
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

}  // namespace
}  // namespace tts_server
