// The HTTP door in process, on loopback, over a core with scripted engines:
// statuses and error shapes, streaming, the key, health, metrics, the page.

#include "llm/tts_server/http/http_door.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "llm/base/testing/child_processes.h"
#include "llm/tts_server/core/call_log.h"
#include "llm/tts_server/synthesis/synthesizer.h"
#include "llm/tts_server/testing/process_meters.h"
#include "llm/tts_server/testing/raw_connection.h"
#include "llm/tts_server/testing/sanitizers.h"
#include "llm/tts_server/testing/scripted_core.h"
#include "llm/tts_server/testing/scripted_engine.h"

// Designated initializers below leave the other members at their defaults
// on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace tts_server::http {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing_support::Behaviour;
using testing_support::Pieces;
using testing_support::RssKib;
using testing_support::ScriptedEngine;
using tts_http_test::RawConnection;
using tts_http_test::StatusOf;

// `extra` holds whole header lines, each ending in its own CRLF. The CRLF added after it is the
// blank line that ends the header block, so a body can be appended directly to the result.
std::string SpeechHead(const std::string& extra, const std::string& host = "127.0.0.1") {
  return "POST /v1/audio/speech HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

// `count` pieces of a quarter second of a tone at 16 kHz.
Pieces Tone(int count) { return Pieces(static_cast<size_t>(count), std::vector<float>(4000, 0.25f)); }

// The door over a real core with one in-process worker on scripted engines.
class HttpDoorTest : public ::testing::Test {
 protected:
  // The raw pointer is taken before the engine moves into the synthesizer, so that tests can go on
  // scripting it. The default of four pieces is one second of audio: 4 x 4000 samples at 16 kHz.
  HttpDoorTest() {
    auto flite = std::make_unique<ScriptedEngine>();
    auto espeak = std::make_unique<ScriptedEngine>(Behaviour{.sample_rate = 22050, .pieces = Tone(1)});
    flite_ = flite.get();
    SpeakTone(4);
    synthesizer_ = std::make_unique<Synthesizer>(std::move(flite), std::move(espeak));
  }

  // The English engine speaks `pieces` quarter seconds for each text,
  // `pause` before each, and remembers the text.
  void SpeakTone(int pieces, std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    // The text is stored under the lock because the test reads it from its own thread. It is
    // stored before any audio is returned, so once a response with audio has arrived, last_text()
    // gives the text most recently spoken.
    flite_->Set({.pieces_for_text =
                     [this, pieces](std::string_view text) {
                       std::lock_guard<std::mutex> lock(lines_mu_);
                       last_text_ = text;
                       return Tone(pieces);
                     },
                 .pause = pause});
  }

  // Brings up the core, then the door that borrows it, then a client for the door's port. An
  // ASSERT here returns from this helper only, so after a failed start the calling test still runs
  // on, with no client to use.
  void StartDoor(HttpDoorOptions options = {}, int max_queue = 16,
                 std::chrono::milliseconds step_aside_after = CoreConfig{}.step_aside_after,
                 const LexiconHolder* lexicons = nullptr) {
    // Start returns an error that is true on failure, hence ASSERT_FALSE. The call log and the
    // metrics observe every call of this core, which is what the tests on log lines and counters
    // rely on.
    ASSERT_FALSE(scripted_.Start(
        *synthesizer_, CoreConfig{.max_queue = max_queue, .step_aside_after = step_aside_after, .lexicons = lexicons},
        {&call_log_, &metrics_}));
    core_ = scripted_.core();
    // Port 0 lets the system pick a free port, so this replaces whatever address the test put in
    // its options. The real port is read back from the door below.
    options.listen = "127.0.0.1:0";
    auto door = HttpDoor::Start(options, *core_, metrics_);
    ASSERT_TRUE(door.ok()) << door.error().text();
    door_ = std::move(*door);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", door_->port());
    // An answer that never comes turns into a failed result after 10 seconds instead of hanging
    // the test.
    client_->set_read_timeout(std::chrono::seconds(10));
    // One connection: its requests are served in order, each one's
    // accounting done before the next is read.
    client_->set_keep_alive(true);
  }

  // The door goes first because it borrows the core. Clearing core_ before the core stops makes
  // the load callback of metrics_ fall back to an empty CoreLoad rather than follow a pointer to a
  // core that is going away.
  void TearDown() override {
    door_.reset();
    core_ = nullptr;
    scripted_.Stop();
  }

  // The result is false when no complete answer arrived, a body cut short included, so a test must
  // check it before it reads through it.
  httplib::Result Speak(const std::string& body, httplib::Headers headers = {}) {
    return client_->Post("/v1/audio/speech", headers, body, "application/json");
  }

  // Returns a copy taken under the lock, so a test can loop over the lines while the service's
  // threads add more.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(lines_mu_);
    return lines_;
  }

  std::string last_text() {
    std::lock_guard<std::mutex> lock(lines_mu_);
    return last_text_;
  }

  // Borrowed: synthesizer_ owns the engine, so the pointer is good for as long as synthesizer_ is.
  ScriptedEngine* flite_;
  std::unique_ptr<Synthesizer> synthesizer_;
  // The lock and what it guards are declared before log_, whose sink writes to them. Members are
  // destroyed in reverse order, so the sink's targets outlive the logger, and call_log_ and
  // metrics_ likewise outlive the core they observe.
  std::mutex lines_mu_;
  std::vector<std::string> lines_;  // guarded by lines_mu_
  std::string last_text_;           // guarded by lines_mu_
  tts::Logger log_{[this](std::string_view line) {
                     std::lock_guard<std::mutex> lock(lines_mu_);
                     lines_.emplace_back(line);
                   },
                   [] { return std::tm{}; }, [](int) {}};
  CallLog call_log_{log_};
  // core_ is read when the callback runs, not when it is made: it is still null before StartDoor
  // and null again after TearDown, and both cases report an empty load.
  ServiceMetrics metrics_{[this] { return core_ ? core_->Load() : CoreLoad{}; }};
  testing_support::ScriptedCore scripted_;
  SpeechCore* core_ = nullptr;
  std::unique_ptr<HttpDoor> door_;
  std::unique_ptr<httplib::Client> client_;
};

// The error's status, and that the body has the API's error shape.
void ExpectApiError(const httplib::Result& result, int status, const std::string& code_or_param = "") {
  // A failed ASSERT leaves this helper but not the test that called it. A test that goes on to
  // read the same result has to check it again.
  ASSERT_TRUE(result) << "no answer";
  EXPECT_EQ(result->status, status) << result->body;
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  // With exceptions turned off, text that is not JSON parses to a discarded value. That is no
  // object, so the next line fails with the body printed instead of the parse throwing.
  const json body = json::parse(result->body, nullptr, false);
  ASSERT_TRUE(body.is_object() && body.contains("error")) << result->body;
  const json& error = body["error"];
  // Presence is what counts here: `param` and `code` may be null, while `message` must be a
  // non-empty string.
  for (const char* field : {"message", "type", "param", "code"}) EXPECT_TRUE(error.contains(field)) << field;
  EXPECT_TRUE(error["message"].is_string() && !error["message"].get<std::string>().empty());
  if (!code_or_param.empty()) {
    // One argument serves both fields, since some errors are told apart by their code
    // ("queue_full") and others by the parameter at fault ("voice").
    EXPECT_TRUE(error["code"] == code_or_param || error["param"] == code_or_param) << result->body;
  }
}

// Follows one request through the whole path: the JSON fields reach the engine, and its 16 kHz
// audio comes back resampled as a chunked stream of bare samples.
TEST_F(HttpDoorTest, SpeaksPcmAtTwentyFourKilohertzWithChunkedEncoding) {
  StartDoor();
  auto result = Speak(R"({"model":"m","input":"Hello there.","voice":"fable","response_format":"pcm","speed":2})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "audio/pcm");
  EXPECT_EQ(result->get_header_value("Transfer-Encoding"), "chunked");
  // 1 s at 16 kHz becomes 1 s at 24 kHz, 2 bytes a sample (the resampler's
  // edges may differ by a few samples).
  EXPECT_NEAR(static_cast<double>(result->body.size()), 48000, 64);
  EXPECT_EQ(flite_->started(), 1);  // the alias, mapped to bm_george
  // One entry means one synthesis for the request, with "speed" passed on as the engine's rate.
  // The audio is still one second long because the scripted pieces do not depend on the rate.
  EXPECT_EQ(flite_->rates(), std::vector<double>{2.0});
  EXPECT_EQ(last_text(), "Hello there.");
}

// A chosen sample_rate is the rate of the audio sent: the same second of
// audio at 8000 Hz takes a third of the bytes it takes at 24000 Hz.
TEST_F(HttpDoorTest, PcmComesAtTheSampleRateAsked) {
  StartDoor();
  auto standard = Speak(R"({"input":"Hello there.","response_format":"pcm"})");
  auto phone = Speak(R"({"input":"Hello there.","response_format":"pcm","sample_rate":8000})");
  ASSERT_TRUE(standard && phone);
  ASSERT_EQ(standard->status, 200) << standard->body;
  ASSERT_EQ(phone->status, 200) << phone->body;
  // An odd size would mean that half of a 16-bit sample was sent.
  EXPECT_EQ(phone->body.size() % 2, 0u);
  // Within a few samples of resampler edge at either rate.
  EXPECT_NEAR(static_cast<double>(phone->body.size()) * 3, static_cast<double>(standard->body.size()), 64);
  // One second at 8000 Hz and 2 bytes a sample is 16000 bytes, a third of the 48000 at the
  // standard rate.
  EXPECT_NEAR(static_cast<double>(phone->body.size()), 16000, 32);
  // A rate the format cannot take is refused by name, not silently replaced.
  ExpectApiError(Speak(R"({"input":"x","response_format":"mulaw","sample_rate":24000})"), 400, "sample_rate");
}

// With "stream_format": "sse" the same audio comes in base64 delta events,
// then one done event; with "timestamps": true also an event for each word,
// before its audio, its offsets pointing into the input.
TEST_F(HttpDoorTest, ServerSentEventsCarryTheSameAudioAndTheWordsWhenAsked) {
  flite_->Set({.pieces_for_text = [](std::string_view) { return Tone(4); },
               .words_for_text =
                   [](std::string_view) {
                     // The first two numbers of each mark are its range in the input: 0 to 5 is
                     // "Hello" and 6 to 11 is "there", with the space and the full stop in
                     // neither.
                     return std::vector<WordMark>{{0, 5, 0, 4000}, {6, 11, 8000, 12000}};
                   }});
  StartDoor();
  // The closing brace is left off on purpose. The plain request adds just the brace and each case
  // adds its own fields and the brace, so the requests differ in nothing else and their audio can
  // be compared byte for byte.
  const std::string body = R"({"input":"Hello there.","voice":"fable","response_format":"pcm")";
  auto plain = Speak(body + "}");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->status, 200);
  const struct {
    const char* fields;
    std::vector<std::string> words;
  } cases[] = {
      {R"(,"stream_format":"sse"})", {}},
      {R"(,"stream_format":"sse","timestamps":false})", {}},
      {R"(,"stream_format":"sse","timestamps":true})", {"Hello", "there"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto events = Speak(body + c.fields);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->status, 200) << events->body;
    EXPECT_EQ(events->get_header_value("Content-Type"), "text/event-stream");
    std::string audio;
    std::vector<std::string> types;
    std::vector<std::string> words;
    size_t at = 0;
    while (at < events->body.size()) {
      // A blank line ends each event. The search starts at the current event and then steps over
      // both newlines, so trailing bytes without a blank line fail the test instead of being
      // ignored.
      const size_t end = events->body.find("\n\n", at);
      ASSERT_NE(end, std::string::npos) << "an event without its blank line";
      const std::string event = events->body.substr(at, end - at);
      at = end + 2;
      // The prefix is 6 characters long, which is the offset the JSON is parsed from.
      ASSERT_TRUE(event.starts_with("data: ")) << event;
      const json data = json::parse(event.substr(6));
      types.push_back(data["type"]);
      if (data["type"] == "speech.audio.delta") {
        const std::string b64 = data["audio"];
        // Four base64 characters carry three bytes, so this is the size with any padding still
        // counted.
        std::string bytes(b64.size() / 4 * 3, '\0');
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
        ASSERT_GE(n, 0);
        // EVP_DecodeBlock counts padding as zero bytes in its result. "QQ==" decodes to 3 with two
        // padding characters, so one byte is kept; without the trim, stray zeros would get into
        // the audio between two deltas.
        const size_t padding = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
        bytes.resize(static_cast<size_t>(n) - padding);
        audio += bytes;
      } else if (data["type"] == "speech.word") {
        const size_t start = data["text_start"];
        const size_t text_end = data["text_end"];
        // The offsets are checked by cutting the word out of the input again, so a range that is
        // off by one fails even when the word itself is right.
        EXPECT_EQ(data["word"], std::string("Hello there.").substr(start, text_end - start));
        words.push_back(data["word"]);
        // 16-bit samples at 24 kHz came before it: none of its own.
        const double heard = static_cast<double>(audio.size()) / 2 / 24000;
        // The audio sent so far must end no later than the word starts: 24000 bytes are 12000
        // samples, or 0.5 s, so a word that starts at 0.5 s may still follow them. The extra
        // millisecond absorbs rounding.
        EXPECT_LE(heard, data["audio_start"].get<double>() + 1e-3) << "a word came after its audio";
        EXPECT_LT(data["audio_start"].get<double>(), data["audio_end"].get<double>());
      }
    }
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types.back(), "speech.audio.done");
    EXPECT_EQ(words, c.words);
    // Adds up the kinds of event: the words, the deltas and exactly one done event. An event of
    // any other type, or a second done event, makes the total too large.
    EXPECT_EQ(types.size(),
              words.size() + 1 +
                  static_cast<size_t>(std::count(types.begin(), types.end(), std::string("speech.audio.delta"))));
    // Joining the decoded deltas must give the plain response exactly, which also shows that no
    // bytes were lost or repeated where one event ends and the next begins.
    EXPECT_EQ(audio, plain->body);
  }
}

// The engine is given the input as a screen shows it read aloud, unless the
// request says "normalization": "off".
TEST_F(HttpDoorTest, TheEngineSpeaksTheInputAsTheRequestSaysToReadIt) {
  SpeakTone(1);
  StartDoor();
  // The first two rows expect the same text, so leaving "normalization" out means "auto". The
  // third sends the same input with "off" and expects its markup untouched.
  const struct {
    const char* body;
    const char* engine_text;
  } cases[] = {
      {R"({"input":"**Only** $5 left","response_format":"pcm"})", "Only five dollars left"},
      {R"({"input":"**Only** $5 left","response_format":"pcm","normalization":"auto"})", "Only five dollars left"},
      {R"({"input":"**Only** $5 left","response_format":"pcm","normalization":"off"})", "**Only** $5 left"},
      {R"({"input":"See [the docs](https://x.org) 😀","response_format":"pcm","stream_format":"sse"})", "See the docs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = Speak(c.body);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    // Each request overwrites the remembered text, so it has to be compared before the next one is
    // sent.
    EXPECT_EQ(last_text(), c.engine_text);
  }
  // SSML is read as written; its marks come as events, before the audio
  // after them.
  auto marked = Speak(
      R"({"input":"<speak>**Hi** <mark name=\"here\"/>there</speak>","response_format":"pcm","stream_format":"sse"})");
  ASSERT_TRUE(marked);
  ASSERT_EQ(marked->status, 200) << marked->body;
  // The engine's last text is "there" alone: what stands before the mark was given to it
  // separately.
  EXPECT_EQ(last_text(), "there");
  // The later searches start from this position, which is how the order is checked: first the
  // start of the mark's event, then its name, then some audio. The pattern depends on
  // "audio_start" being the first key of the event's object.
  const size_t mark = marked->body.find(R"({"audio_start":)");
  ASSERT_NE(mark, std::string::npos) << marked->body;
  EXPECT_NE(marked->body.find(R"("name":"here","type":"speech.mark"})", mark), std::string::npos) << marked->body;
  EXPECT_NE(marked->body.find("speech.audio.delta", mark), std::string::npos) << "the audio after the mark follows it";
}

// Goes from malformed requests to a failing engine and last to a stopping core. The order matters
// at the end: the scripted engine error would spoil any later speech, and once the core is
// stopping it takes no more calls.
TEST_F(HttpDoorTest, AnswersEachErrorWithItsStatusInTheApiShape) {
  HttpDoorOptions options;
  // Small enough for the 5000-character input further down to pass the limit, and large enough for
  // all the other bodies here.
  options.max_body_bytes = 4096;
  StartDoor(options);
  ExpectApiError(Speak("{not json"), 400);
  ExpectApiError(Speak(R"({"voice":"alloy"})"), 400, "input");
  ExpectApiError(Speak(R"({"input":"x","voice":"nobody"})"), 400, "voice");
  ExpectApiError(Speak(R"({"input":"x","speed":9})"), 400, "invalid_value");
  // A NUL would end the engine's text early: refused, never cut short.
  auto nul = Speak(R"({"input":"Hello\u0000there."})");
  ExpectApiError(nul, 400);
  // ExpectApiError may have returned early on a missing answer, so the result is checked again
  // before its body is read. "Hello" fills bytes 0 to 4, which puts the NUL at byte 5.
  if (nul) {
    EXPECT_NE(nul->body.find("NUL character (at byte 5)"), std::string::npos) << nul->body;
  }
  ExpectApiError(Speak(R"({"input":"x","response_format":"ogg"})"), 400, "response_format");
  ExpectApiError(Speak(R"({"input":"x","normalization":"loud"})"), 400, "normalization");
  auto ssml = Speak(R"({"input":"<speak>Hi <audio src=\"x.wav\"/></speak>"})");
  ExpectApiError(ssml, 400);
  if (ssml) {
    // Columns count from 1: "<speak>" takes columns 1 to 7 and "Hi " 8 to 10, so the refused
    // element starts at 11.
    EXPECT_NE(ssml->body.find("SSML: unsupported element <audio> at line 1, column 11"), std::string::npos)
        << ssml->body;
  }
  ExpectApiError(client_->Get("/v1/nothing"), 404, "not_found");
  auto wrong_method = client_->Get("/v1/audio/speech");
  ExpectApiError(wrong_method, 405, "method_not_allowed");
  // A 405 has to tell which methods the path does take, and OPTIONS is among them for preflights.
  EXPECT_EQ(wrong_method->get_header_value("Allow"), "POST, OPTIONS");
  ExpectApiError(Speak(R"({"input":")" + std::string(5000, 'a') + "\"}"), 413, "request_too_large");
  // The engine fails before it has made any audio, so nothing has been sent yet and the status can
  // still be 500. A failure after the first bytes is a different case, tested below.
  flite_->Set({.error = tts::Error::New("boom")});
  ExpectApiError(Speak(R"({"input":"x"})"), 500);
  // The door itself keeps serving after this; the refusal comes from the core, and the door puts
  // it in the same error shape.
  core_->BeginStop();
  auto stopping = Speak(R"({"input":"x"})");
  ExpectApiError(stopping, 503, "stopping");
  EXPECT_EQ(json::parse(stopping->body)["error"]["message"], "the service is stopping");
}

// The first bytes leave when the first audio is made, long before the last.
TEST_F(HttpDoorTest, StreamsAudioAsItIsMade) {
  SpeakTone(6, std::chrono::milliseconds(150));
  StartDoor();
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/audio/speech";
  req.body = R"({"input":"A long text.","response_format":"mp3"})";
  req.set_header("Content-Type", "application/json");
  const auto start = Clock::now();
  std::optional<Clock::duration> first;
  size_t bytes = 0;
  // Takes the body piece by piece as it arrives, which is the only way to see when the first bytes
  // came. Returning true asks for more.
  req.content_receiver = [&](const char*, size_t n, uint64_t, uint64_t) {
    if (!first) first = Clock::now() - start;
    bytes += n;
    return true;
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  ASSERT_TRUE(client_->send(req, res, error)) << httplib::to_string(error);
  const auto total = Clock::now() - start;
  EXPECT_EQ(res.status, 200);
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(bytes, 1000u);
  // 6 pauses of 150 ms: the whole takes at least 900 ms; the first bytes
  // come with the first piece.
  EXPECT_GE(total, std::chrono::milliseconds(900));
  // The first piece is due after about 150 ms, while a third of the total is at least 300 ms. A
  // door that collected the whole body before sending would give a first time close to the total
  // and fail.
  EXPECT_LT(*first, total / 3) << "first bytes after " << std::chrono::duration<double>(*first).count() << " s of "
                               << std::chrono::duration<double>(total).count() << " s";
}

// A failure after audio has gone out cannot change the status: the body is
// cut short (no last chunk), which the client sees as an error.
TEST_F(HttpDoorTest, AFailureMidStreamCutsTheBodyShort) {
  // Two pieces go out before the error, so the 200 and its headers have already left when the
  // engine fails.
  flite_->Set({.pieces = Tone(2), .pause = std::chrono::milliseconds(100), .error = tts::Error::New("engine died")});
  StartDoor();
  auto result = Speak(R"({"input":"x","response_format":"pcm"})");
  EXPECT_FALSE(result) << "a cut-off body must not read as a complete answer";
  // The client can see the cut before the call has been accounted for, so the log is read only
  // after the core reports that its calls have ended.
  ASSERT_TRUE(core_->WaitForCalls(Clock::now() + std::chrono::seconds(5)));
  bool logged = false;
  for (const std::string& line : Lines()) {
    // All three marks must be on the same line, so that a line about something else cannot satisfy
    // the test in part.
    logged |= line.find("interface=http") != std::string::npos && line.find(" error=") != std::string::npos &&
              line.ends_with("status=Internal\n");
  }
  EXPECT_TRUE(logged);
}

// A client that goes away mid-stream stops the synthesis of its call.
TEST_F(HttpDoorTest, AClientThatLeavesStopsItsSynthesis) {
  // The endless engine never finishes by itself: if the call ends, it was stopped.
  flite_->Set({.pieces = Tone(1), .pause = std::chrono::milliseconds(20), .endless = true});
  StartDoor();
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/audio/speech";
  req.body = R"({"input":"x","response_format":"pcm"})";
  req.set_header("Content-Type", "application/json");
  // Returning false at the first bytes makes httplib give up on the request, which plays the
  // client that leaves.
  req.content_receiver = [](const char*, size_t, uint64_t, uint64_t) { return false; };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  client_->send(req, res, error);
  client_->stop();
  ASSERT_TRUE(core_->WaitForCalls(Clock::now() + std::chrono::seconds(5))) << "the call did not end";
  // The end of the call is not enough: the engine has to have seen the stop too, or it would go on
  // making audio for nobody.
  EXPECT_TRUE(flite_->WaitForStops(1));
  bool logged = false;
  for (const std::string& line : Lines()) {
    logged |= line.find("interface=http") != std::string::npos && line.find(" error=") != std::string::npos &&
              line.ends_with("status=Canceled\n");
  }
  EXPECT_TRUE(logged);
}

// Tries a missing key, a wrong one, one that differs in the case of its last letter and one
// without the scheme, then the right key, then the paths that need none. What was logged during
// all of it is searched at the end.
TEST_F(HttpDoorTest, AKeyGuardsEverythingButHealthAndThePageAndIsNeverLogged) {
  HttpDoorOptions options;
  options.api_key = "s3cret-key-value";
  StartDoor(options);
  const std::string body = R"({"input":"x","response_format":"pcm"})";
  ExpectApiError(Speak(body), 401, "invalid_api_key");
  ExpectApiError(Speak(body, {{"Authorization", "Bearer wrong"}}), 401);
  // The key is compared exactly: "valuE" for "value" is refused.
  ExpectApiError(Speak(body, {{"Authorization", "Bearer s3cret-key-valuE"}}), 401);
  ExpectApiError(Speak(body, {{"Authorization", "s3cret-key-value"}}), 401);
  ExpectApiError(client_->Get("/metrics"), 401);
  ExpectApiError(client_->Get("/v1/audio/voices"), 401);
  EXPECT_EQ(Speak(body, {{"Authorization", "Bearer s3cret-key-value"}})->status, 200);
  // The scheme's name, unlike the key, is matched whatever its case.
  EXPECT_EQ(client_->Get("/v1/models", {{"Authorization", "bearer s3cret-key-value"}})->status, 200);
  EXPECT_EQ(client_->Get("/healthz")->status, 200);
  EXPECT_EQ(client_->Get("/")->status, 200);
  for (const std::string& line : Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  // Without any line the loop above would pass having looked at nothing.
  EXPECT_FALSE(Lines().empty());
}

// The normalize endpoint answers what the engine would be given, behind the
// key as the speech endpoint is, without a call to any engine.
TEST_F(HttpDoorTest, NormalizeAnswersTheSpokenTextBehindTheKeyWithoutSynthesis) {
  HttpDoorOptions options;
  options.api_key = "k3y";
  StartDoor(options);
  const httplib::Headers key = {{"Authorization", "Bearer k3y"}};
  auto normalize = [&](const std::string& body, const httplib::Headers& headers) {
    return client_->Post("/v1/audio/normalize", headers, body, "application/json");
  };
  ExpectApiError(normalize(R"({"input":"$5"})", {}), 401, "invalid_api_key");
  ExpectApiError(normalize(R"({"input":"$5"})", {{"Authorization", "Bearer k3Y"}}), 401, "invalid_api_key");

  auto ok = normalize(R"({"input":"**Only** $5"})", key);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");
  // Offsets point into the input as sent. In "**Only** $5" the word "Only" is bytes 2 to 6 and
  // "$5" is 9 to 11. Both "five" and "dollars" come from "$5", so they share one range.
  EXPECT_EQ(json::parse(ok->body), json::parse(R"({"text":"Only five dollars","words":[
      {"spoken":"Only","start":2,"end":6},{"spoken":"five","start":9,"end":11},
      {"spoken":"dollars","start":9,"end":11}]})"));
  auto off = normalize(R"({"input":"**Only** $5","normalization":"off"})", key);
  ASSERT_TRUE(off);
  EXPECT_EQ(json::parse(off->body)["text"], "**Only** $5");

  ExpectApiError(normalize(R"({"input":"x","normalization":"loud"})", key), 400, "normalization");
  ExpectApiError(normalize(R"({"voice":"x"})", key), 400, "input");
  // Refused here as on the speech endpoint, so the preview does not accept a text that speech
  // would turn down.
  ExpectApiError(normalize(R"({"input":"a\u0000b"})", key), 400, "input");
  ExpectApiError(client_->Post("/v1/audio/normalize", key, R"({"input":"x"})", "text/plain"), 415);
  ExpectApiError(client_->Get("/v1/audio/normalize", key), 405, "method_not_allowed");
  // Neither the refusals nor the two good answers started the engine.
  EXPECT_EQ(flite_->started(), 0);

  auto metrics = client_->Get("/metrics", key);
  ASSERT_TRUE(metrics);
  // The two counted here are the plain request and the one with "off"; the two 401s below are the
  // first requests of the test. Requests refused before their body is read are therefore counted
  // as well.
  EXPECT_NE(metrics->body.find(R"(tts_http_requests_total{route="/v1/audio/normalize",status="200"} 2)"),
            std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find(R"(tts_http_requests_total{route="/v1/audio/normalize",status="401"} 2)"),
            std::string::npos);
}

// GET /v1/lexicon shows the entries in effect, behind the key; the preview
// reads a text with them as a call would.
TEST_F(HttpDoorTest, TheLexiconIsShownBehindTheKeyAndThePreviewUsesIt) {
  // An array and not a string constant, because mkdtemp writes the name it chose over the Xs in
  // place.
  char dir[] = "/tmp/http_door_lexicon.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/names.lex";
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("# names\ntomato = toe mah toe\ncase: NASA = nasa\n", file);
  std::fclose(file);
  auto lexicons = LexiconHolder::Open({path});
  ASSERT_TRUE(lexicons.ok()) << lexicons.error().text();
  HttpDoorOptions options;
  options.api_key = "k3y";
  StartDoor(options, 16, CoreConfig{}.step_aside_after, lexicons->get());
  const httplib::Headers key = {{"Authorization", "Bearer k3y"}};
  ExpectApiError(client_->Get("/v1/lexicon"), 401, "invalid_api_key");
  auto shown = client_->Get("/v1/lexicon", key);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200);
  const nlohmann::json entries = nlohmann::json::parse(shown->body).at("entries");
  ASSERT_EQ(entries.size(), 2u) << shown->body;
  EXPECT_EQ(entries[0], (nlohmann::json{{"file", path},
                                        {"line", 2},
                                        {"key", "tomato"},
                                        {"replacement", "toe mah toe"},
                                        {"kind", "respelling"},
                                        {"case_sensitive", false}}));
  EXPECT_EQ(entries[1].at("case_sensitive"), true);
  auto preview = client_->Post("/v1/audio/normalize", key, R"({"input":"A tomato for NASA."})", "application/json");
  ASSERT_TRUE(preview);
  // Both entries apply within one sentence, and the words around them stay as they were.
  EXPECT_EQ(nlohmann::json::parse(preview->body).at("text"), "A toe mah toe for nasa.") << preview->body;
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(path.c_str());
  rmdir(dir);
}

// /metrics parses as Prometheus text and its counters move with the calls.
TEST_F(HttpDoorTest, MetricsCountCallsAndAudio) {
  StartDoor();
  // Reads the metrics into a map from the name with its labels to the value. A line that does not
  // have that form fails the test or throws in stod, so this also checks the text format.
  auto scrape = [&] {
    std::map<std::string, double> samples;
    auto result = client_->Get("/metrics");
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    std::istringstream lines(result->body);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      // The value follows the last space. Searching from the end keeps a label value with a space
      // in it inside the key.
      const size_t space = line.rfind(' ');
      EXPECT_NE(space, std::string::npos) << line;
      samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
  };
  const std::string ok = R"(tts_calls_total{interface="http",method="/v1/audio/speech",status="OK"})";
  const std::string audio = R"(tts_audio_seconds_total{interface="http"})";
  const std::string first = R"(tts_first_audio_seconds_count{interface="http"})";
  auto before = scrape();
  // Looked up with count() because operator[] would add the key and read as 0. The series must be
  // absent until a call has ended with that status, not present as zero.
  EXPECT_EQ(before.count(ok), 0u);
  EXPECT_EQ(before["tts_workers"], 1);
  ASSERT_EQ(Speak(R"({"input":"x","response_format":"wav"})")->status, 200);
  ASSERT_EQ(Speak(R"({"input":"x","response_format":"wav"})")->status, 200);
  ExpectApiError(Speak(R"({"input":"x","voice":"nobody"})"), 400);
  auto after = scrape();
  EXPECT_EQ(after[ok], 2);
  // Two calls of one second each. The refused third call adds no audio and, as the next line
  // shows, no first-audio time.
  EXPECT_NEAR(after[audio], 2.0, 0.01);
  EXPECT_EQ(after[first], 2);
  // A call refused for its voice is still a recorded call, under its own status.
  EXPECT_EQ(after[R"(tts_calls_total{interface="http",method="/v1/audio/speech",status="InvalidArgument"})"], 1);
  EXPECT_EQ(after[R"(tts_http_requests_total{route="/v1/audio/speech",status="200"})"], 2);
  // Two scrapes were made but one is counted: the second was written out before its own request
  // had been added.
  EXPECT_EQ(after[R"(tts_http_requests_total{route="/metrics",status="200"})"], 1);
}

// Visits the read-only endpoints and the page's files over one running door, then has the core
// begin its stop to see the health answer change.
TEST_F(HttpDoorTest, HealthVoicesModelsAndThePage) {
  StartDoor();
  auto health = client_->Get("/healthz");
  EXPECT_EQ(health->status, 200);
  auto voices = client_->Get("/v1/audio/voices");
  ASSERT_EQ(voices->status, 200);
  const json list = json::parse(voices->body)["voices"];
  ASSERT_TRUE(list.is_array());
  bool alloy = false;
  for (const json& v : list) {
    for (const char* field : {"name", "language", "gender", "engine", "sample_rate"}) {
      EXPECT_TRUE(v.contains(field)) << v.dump();
    }
    // Only the presence of this one alias is required, wherever it stands, so voices can be added
    // or reordered without touching the test.
    alloy |= v["name"] == "alloy";
  }
  EXPECT_TRUE(alloy);
  auto models = client_->Get("/v1/models");
  ASSERT_EQ(models->status, 200);
  EXPECT_EQ(json::parse(models->body)["object"], "list");
  const std::pair<const char*, const char*> page[] = {
      {"/", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
  };
  for (const auto& [path, type] : page) {
    auto file = client_->Get(path);
    ASSERT_EQ(file->status, 200) << path;
    EXPECT_EQ(file->get_header_value("Content-Type"), type);
    // Guards against an empty or stub file being served with the right type.
    EXPECT_GT(file->body.size(), 100u);
  }
  EXPECT_NE(client_->Get("/")->body.find("<button id=\"speak\""), std::string::npos);
  core_->BeginStop();
  // The door still answers while the core is stopping, which lets a health probe see the 503
  // rather than a refused connection.
  EXPECT_EQ(client_->Get("/healthz")->status, 503);
}

// A failed Start returns its cause and leaves no door behind; the first door keeps running
// meanwhile, since it is what makes the port busy.
TEST_F(HttpDoorTest, StartRefusesABusyPortAndAMalformedAddress) {
  StartDoor();
  HttpDoorOptions options;
  options.listen = "127.0.0.1:" + std::to_string(door_->port());
  auto second = HttpDoor::Start(options, *core_, metrics_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "cannot listen on " + options.listen + ": address already in use");
  // In order: no colon, an empty port, a port that is no number, and one above 65535, the highest
  // TCP port.
  for (const char* bad : {"8080", "localhost:", "host:port", "127.0.0.1:70000"}) {
    options.listen = bad;
    EXPECT_FALSE(HttpDoor::Start(options, *core_, metrics_).ok()) << bad;
  }
}

// One worker and no queue: a call in progress takes the only place, so the
// next is turned away with 429.
TEST_F(HttpDoorTest, ACallBeyondThePlacesIsTurnedAwayWith429) {
  flite_->Set({.pieces = Tone(1), .pause = std::chrono::milliseconds(20), .endless = true});
  // With no queue, a call has to find a free place at once or be refused.
  StartDoor({}, /*max_queue=*/0);
  // A client of its own, because client_ sends its requests one after the other and would be
  // blocked by the call that holds the place.
  httplib::Client holder("127.0.0.1", door_->port());
  std::atomic<bool> release{false};
  std::thread holding([&] {
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/audio/speech";
    req.body = R"({"input":"x","response_format":"pcm"})";
    req.set_header("Content-Type", "application/json");
    // The flag is looked at whenever audio arrives. The endless engine sends a piece about every
    // 20 ms, so the request ends soon after the release.
    req.content_receiver = [&](const char*, size_t, uint64_t, uint64_t) { return !release; };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    holder.send(req, res, error);
  });
  // Only once the engine has started is the place certainly taken; without the wait, the next call
  // might come first and be served.
  ASSERT_TRUE(flite_->WaitForStarts(1));
  ExpectApiError(Speak(R"({"input":"x"})"), 429, "queue_full");
  release = true;
  holding.join();
  // The place becomes free when the abandoned call has ended, not when its client has gone, so the
  // last request waits for that to avoid a second 429.
  ASSERT_TRUE(core_->WaitForCalls(Clock::now() + std::chrono::seconds(5)));
  // Replaces the endless script; otherwise the last request would never complete.
  SpeakTone(1);
  EXPECT_EQ(Speak(R"({"input":"x","response_format":"pcm"})")->status, 200);
}

// Every refusal comes on the header block alone, before any of the body is
// sent: a client declaring 300 MiB, or streaming a chunked body, waits for
// nothing, and Expect: 100-continue is only answered once the checks pass.
TEST_F(HttpDoorTest, RefusesOnTheHeaderBlockBeforeAnyBody) {
  HttpDoorOptions options;
  options.api_key = "k";
  options.max_body_bytes = 4096;
  options.cors_origins = "https://app.example.com";
  StartDoor(options);
  const std::string json = "Content-Type: application/json\r\n";
  const std::string key = "Authorization: Bearer k\r\n";
  // 300 MiB, that is 300 x 1024 x 1024 bytes, declared but never sent.
  const std::string huge = "Content-Length: 314572800\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  // Each head is complete and none is followed by a body. Where a case is about a later check, it
  // carries the key and the JSON type, so that the status expected is that check's own and not an
  // earlier refusal.
  const Case cases[] = {
      {"no key, 100-continue", SpeechHead(json + huge + "Expect: 100-continue\r\n"), 401},
      {"no key, chunked", SpeechHead(json + "Transfer-Encoding: chunked\r\n"), 401},
      {"declared over the limit", SpeechHead(key + json + huge), 413},
      {"text/plain, as a page's form can send", SpeechHead(key + "Content-Type: text/plain\r\n" + huge), 415},
      {"a form", SpeechHead(key + "Content-Type: application/x-www-form-urlencoded\r\n" + huge), 415},
      {"a foreign Host", SpeechHead(key + json + huge, "rebound.example:8080"), 403},
      {"a foreign page's POST", SpeechHead(key + json + huge + "Origin: https://evil.example\r\n"), 403},
      {"a foreign page's preflight",
       "OPTIONS /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n"
       "Access-Control-Request-Method: POST\r\n\r\n",
       403},
      {"a listed page's preflight",
       "OPTIONS /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://app.example.com\r\n"
       "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization, content-type\r\n\r\n",
       204},
      {"PUT", "PUT /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key + huge + "\r\n", 405},
  };
  for (const Case& c : cases) {
    RawConnection conn(door_->port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.head));
    // The wait of 2 s is far below the default body timeout of 30 s, so a door that waited for the
    // body before refusing would not have answered yet.
    const std::string answer = conn.Read(milliseconds(2000), "\r\n\r\n");
    EXPECT_EQ(StatusOf(answer), c.status) << c.name << ": " << answer;
    // An interim 100 would invite the client to send a body that is going to be refused.
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.name;
    if (c.status == 204) {
      // Only the listed origin gets the header that lets a page's script read the answer; for all
      // other cases its absence is checked.
      EXPECT_NE(answer.find("Access-Control-Allow-Origin: https://app.example.com\r\n"), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer.find("Access-Control-Allow-Origin"), std::string::npos) << c.name;
    }
    if (c.status == 405) {
      EXPECT_NE(answer.find("Allow: POST, OPTIONS\r\n"), std::string::npos) << answer;
    }
  }
  // Checks passed: 100 Continue first, the answer after the body.
  const std::string body = R"({"input":"x","response_format":"pcm"})";
  RawConnection conn(door_->port());
  ASSERT_TRUE(conn.Send(
      SpeechHead(key + json + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n")));
  // The body is held back until the interim answer has come, as a client that sends Expect would
  // do.
  EXPECT_EQ(StatusOf(conn.Read(milliseconds(2000), "\r\n\r\n")), 100);
  ASSERT_TRUE(conn.Send(body));
  // Reads up to the zero-length chunk that ends a chunked body, so the answer seen is a complete
  // one.
  EXPECT_NE(conn.Read(milliseconds(5000), "\r\n0\r\n\r\n").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
}

// Bodies and header blocks sent without end cost the door no more than its
// limits: the refusal comes when a limit is passed and the sender is cut off.
TEST_F(HttpDoorTest, FloodsOfBodyOrHeaderAreBoundedAndRefusedEarly) {
  TTS_SKIP_UNDER_THREAD_SANITIZER("it bounds the memory a flood costs, which its shadow memory multiplies");
  HttpDoorOptions options;
  options.max_body_bytes = 64 * 1024;
  StartDoor(options);
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string filler;  // sent again and again after the head
    int status;
  };
  // 65536 is 10000 in hexadecimal, the chunk size written before it in the first case. One chunk
  // fills the body limit exactly and the second passes it.
  std::string chunk(65536, 'a');
  // The two header floods meet different limits. "X-A: b" lines are 8 bytes each, so 100 lines
  // come to about 800 bytes and the line count is passed first; a single endless line is stopped
  // by the limit of 16 KiB on the whole block.
  const Case cases[] = {
      {"a chunked body", SpeechHead(json + "Transfer-Encoding: chunked\r\n"), "10000\r\n" + chunk + "\r\n", 413},
      {"a body without a length", SpeechHead(json), chunk, 400},
      {"5,000 header lines and more", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-A: b\r\n", 431},
      {"one endless header line", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: ", chunk, 431},
  };
  constexpr int kConnections = 4;
  // 64 MiB for each connection, of which a sender may get rid of less than a quarter, 16 MiB. The
  // margin is wide because the system's socket buffers take in bytes that the door never reads.
  constexpr size_t kFlood = 64 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long rss_before = RssKib();
    std::vector<std::unique_ptr<RawConnection>> conns;
    std::vector<std::thread> senders;
    // Sized before any thread starts, so each sender writes to an element of its own and nothing
    // is moved. The counts are read only after the threads are joined, which is why no lock is
    // needed.
    std::vector<size_t> sent(kConnections, 0);
    for (int i = 0; i < kConnections; ++i) {
      conns.push_back(std::make_unique<RawConnection>(door_->port()));
      ASSERT_TRUE(conns.back()->ok());
    }
    // Started once every connection is in place: each sender has its own.
    for (int i = 0; i < kConnections; ++i) {
      senders.emplace_back([&c, &sent, conn = conns[i].get(), i] {
        if (!conn->Send(c.head)) return;
        sent[i] = c.head.size();
        while (sent[i] < kFlood && conn->Send(c.filler)) sent[i] += c.filler.size();
      });
    }
    for (int i = 0; i < kConnections; ++i) {
      // The answer is read while the sender is still sending: it has to come during the flood, not
      // after it.
      const std::string answer = conns[i]->Read(milliseconds(5000), "\r\n\r\n");
      EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 200);
      EXPECT_TRUE(conns[i]->ClosedWithin(milliseconds(5000)));
    }
    // The senders stop because the door has closed their connections, which makes Send fail.
    for (std::thread& t : senders) t.join();
    for (size_t n : sent) EXPECT_LT(n, kFlood / 4) << "the door went on reading";
    // 4 connections at 2048 KiB each allow 8 MiB of growth, little beside the 256 MiB they would
    // like to send together.
    EXPECT_LT(RssKib() - rss_before, kConnections * 2048) << "KiB";
  }
}

// A header block or a body has one deadline for the whole, however steadily
// its bytes trickle in.
TEST_F(HttpDoorTest, AHeaderBlockAndABodyEachHaveOneDeadline) {
  HttpDoorOptions options;
  options.header_timeout = milliseconds(800);
  options.body_timeout = milliseconds(800);
  StartDoor(options);
  const std::pair<const char*, std::string> cases[] = {
      {"header", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"body", SpeechHead("Content-Type: application/json\r\nContent-Length: 100000\r\n")},
  };
  for (const auto& [name, head] : cases) {
    RawConnection conn(door_->port());
    const auto start = Clock::now();
    // Leaves off the last CRLF. In the header case the block therefore never ends; in the body
    // case the CRLF sent next ends it, and from there the body's deadline is the one that runs.
    bool open = conn.Send(head.substr(0, head.size() - 2));
    if (std::string_view(name) == "body") open = conn.Send("\r\n");
    while (open && Clock::now() - start < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(milliseconds(100));
      // Something arrives every 100 ms, so a timer restarted by each arrival would never run out.
      // Even over the full 5 s that is about 50 header lines or 50 bytes of body, below the limit
      // of 100 lines and the declared 100000 bytes, so only the deadline can end it.
      open = conn.Send(std::string_view(name) == "body" ? "a" : "X-Slow: 1\r\n");
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_FALSE(open) << name << " still open after 5 s";
    // The lower bound shows that the connection was not refused for some other reason before its
    // 800 ms were up; the upper one leaves room for a slow machine and for the sends that succeed
    // before the close is noticed.
    EXPECT_GT(took, 0.7) << name;
    EXPECT_LT(took, 2.5) << name;
  }
}

// Slow and silent connections hold a little memory each, not a thread:
// other clients are answered at once throughout.
TEST_F(HttpDoorTest, SlowAndSilentClientsLeaveOthersServed) {
  TTS_SKIP_UNDER_THREAD_SANITIZER("it bounds the answer beside 420 hostile connections (1 s)");
  HttpDoorOptions options;
  options.max_connections = 1000;
  // 300 connections come from one address, more than the default of 128 for each client, so that
  // limit is switched off.
  options.max_connections_per_client = 0;
  StartDoor(options);
  std::vector<std::unique_ptr<RawConnection>> slow_header, slow_body, silent;
  for (int i = 0; i < 60; ++i) {
    slow_header.push_back(std::make_unique<RawConnection>(door_->port(), "127.0.0.2"));
    slow_body.push_back(std::make_unique<RawConnection>(door_->port(), "127.0.0.3"));
    ASSERT_TRUE(slow_header.back()->Send("GET /healthz HTTP/1.1\r\n"));
    ASSERT_TRUE(slow_body.back()->Send(SpeechHead("Content-Type: application/json\r\nContent-Length: 100000\r\n")));
  }
  for (int i = 0; i < 300; ++i) {
    silent.push_back(std::make_unique<RawConnection>(door_->port(), "127.0.0.4"));
    ASSERT_TRUE(silent.back()->ok());
  }
  std::atomic<bool> attacking{true};
  std::thread trickle([&] {
    while (attacking) {
      for (auto& c : slow_header) c->Send("X");
      for (auto& c : slow_body) c->Send("{");
      std::this_thread::sleep_for(milliseconds(300));
    }
  });
  double worst = 0;
  const auto start = Clock::now();
  // Three seconds stay below the default timeouts for idle connections (5 s), header blocks (10 s)
  // and bodies (30 s), so the slow clients are still connected when they are counted at the end.
  while (Clock::now() - start < std::chrono::seconds(3)) {
    auto t0 = Clock::now();
    auto health = client_->Get("/healthz");
    auto speech = Speak(R"({"input":"x","response_format":"pcm"})");
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // The slowest round decides, since an average would hide a single long stall.
    worst = std::max(worst, took);
    ASSERT_TRUE(health && health->status == 200);
    ASSERT_TRUE(speech && speech->status == 200);
    std::this_thread::sleep_for(milliseconds(100));
  }
  attacking = false;
  // The thread uses the same connections that are inspected below, so it has to end first.
  trickle.join();
  EXPECT_LT(worst, 1.0) << "seconds for a health check and a speech call";
  // The attack was real: the door still holds every one of them.
  int open = 0;
  for (auto* group : {&slow_header, &slow_body, &silent}) {
    for (auto& c : *group) open += c->ClosedWithin(milliseconds(0)) ? 0 : 1;
  }
  // 60 slow headers, 60 slow bodies and 300 silent connections.
  EXPECT_EQ(open, 420);
}

// At a limit, the connection that has waited longest for a request makes
// room: among a client's own first, else among all.
TEST_F(HttpDoorTest, AtAConnectionLimitTheOldestIdleIsClosedFirst) {
  HttpDoorOptions options;
  options.max_connections = 20;
  options.max_connections_per_client = 5;
  StartDoor(options);
  client_->set_keep_alive(false);
  std::vector<std::unique_ptr<RawConnection>> conns;
  // Four addresses with five connections each fill both limits at once: 5 for every client and 20
  // in all. Index i in `conns` belongs to address 2 + i / 5, oldest first.
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 5; ++i) {
      conns.push_back(std::make_unique<RawConnection>(door_->port(), source));
      // Keeps the order of arrival equal to the order in `conns`, on which "oldest" depends below.
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  // Each accepted in turn before the next arrives.
  std::this_thread::sleep_for(milliseconds(100));
  // Reaching a limit closes nothing; only a connection beyond it does.
  for (auto& c : conns) ASSERT_FALSE(c->ClosedWithin(milliseconds(0)));
  // This address is at its own limit, so its own oldest makes room and the total stays at 20.
  RawConnection sixth_of_2(door_->port(), "127.0.0.2");
  EXPECT_TRUE(conns[0]->ClosedWithin(milliseconds(1000))) << "127.0.0.2's oldest";
  // A new address is within its own limit but over the total, so the oldest of all is closed. With
  // conns[0] gone, that is conns[1].
  RawConnection first_of_6(door_->port(), "127.0.0.6");
  EXPECT_TRUE(conns[1]->ClosedWithin(milliseconds(1000))) << "the oldest of all left: 127.0.0.2's second";
  // A sample of those that must survive: the next oldest of the first address, the two oldest of
  // the second, and the newest of all.
  for (size_t i : {2, 5, 6, 19}) EXPECT_FALSE(conns[i]->ClosedWithin(milliseconds(50))) << i;
  for (RawConnection* c : {&sixth_of_2, &first_of_6}) {
    // Being connected is not proof of being let in, since a connection turned away is answered
    // 503. A 200 shows that both newcomers were given a place.
    ASSERT_TRUE(c->Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(StatusOf(c->Read(milliseconds(2000), "}")), 200);
  }
}

// Pipelined requests are answered in order; HTTP/1.0 gets an answer without
// chunks, ended by the close; Range is not honoured on any answer.
TEST_F(HttpDoorTest, PipeliningHttp10AndRanges) {
  StartDoor();
  RawConnection pipelined(door_->port());
  // All three requests go out in one write, so the second and third may already be waiting while
  // the first is answered. The last asks for a close, which marks the point where every answer has
  // been sent.
  ASSERT_TRUE(
      pipelined.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                     "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                     "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(pipelined.ClosedWithin(milliseconds(3000)));
  const std::string three = pipelined.Read(milliseconds(0));
  const size_t health = three.find("\"status\":\"serving\"");
  const size_t models = three.find("\"object\":\"list\"");
  const size_t missing = three.find("HTTP/1.1 404");
  // A missing marker gives npos, the largest value there is, and the comparisons below could pass
  // with it, so each marker must first be found.
  EXPECT_TRUE(health != std::string::npos && models != std::string::npos && missing != std::string::npos) << three;
  EXPECT_LT(health, models);
  EXPECT_LT(models, missing);

  const std::string body = R"({"input":"x","response_format":"pcm"})";
  RawConnection old(door_->port());
  ASSERT_TRUE(
      old.Send("POST /v1/audio/speech HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(old.ClosedWithin(milliseconds(5000)));
  const std::string answer = old.Read(milliseconds(0));
  const size_t end_of_head = answer.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos) << answer;
  EXPECT_EQ(StatusOf(answer), 200);
  EXPECT_EQ(answer.find("chunked"), std::string::npos) << answer.substr(0, end_of_head);
  // The 4 is the blank line that ends the head. What is left is exactly the audio, one second at
  // 24 kHz and 2 bytes a sample, with no chunk sizes mixed in.
  EXPECT_NEAR(static_cast<double>(answer.size() - end_of_head - 4), 48000, 64);

  std::string ranges = "bytes=0-0";
  // Appends ",1-1", ",2-2" and so on, which comes to 24785 characters, more than a header block of
  // 16 KiB can hold.
  for (int i = 1; i < 2700; ++i) ranges += "," + std::to_string(i) + "-" + std::to_string(i);
  ranges.resize(8000);
  // After the cut to 8000 characters the last range may be incomplete. Cutting again at the last
  // comma leaves a well-formed list, so the header cannot be ignored merely for being malformed.
  ranges.resize(ranges.rfind(','));
  for (const char* path : {"/app.js", "/v1/audio/voices"}) {
    auto whole = client_->Get(path);
    auto ranged = client_->Get(path, {{"Range", ranges}});
    ASSERT_TRUE(whole && ranged) << path;
    // A range that was honoured would give 206 and only parts of the file; the full answer is
    // expected both in its status and in its bytes.
    EXPECT_EQ(ranged->status, 200) << path;
    EXPECT_EQ(ranged->body, whole->body) << path;
  }
  auto speech = client_->Post("/v1/audio/speech", {{"Range", "bytes=0-10,20-30"}}, body, "application/json");
  ASSERT_TRUE(speech);
  EXPECT_EQ(speech->status, 200);
  EXPECT_EQ(speech->get_header_value("Content-Type"), "audio/pcm");
}

// A voice name longer than any real one is refused as such and never
// reaches the log.
TEST_F(HttpDoorTest, AVoiceNameLongerThanAnyIsRefusedUnlogged) {
  StartDoor();
  // 150 KiB is well under the default body limit of 1 MiB, so the refusal is about the voice and
  // not the size.
  const std::string long_name(150 * 1024, 'v');
  auto result = Speak(R"({"input":"x","voice":")" + long_name + "\"}");
  ExpectApiError(result, 400, "voice");
  EXPECT_EQ(json::parse(result->body)["error"]["param"], "voice");
  // Searches for a long run of the letter, so a shortened form of the name in the log would be
  // caught too.
  for (const std::string& line : Lines())
    EXPECT_EQ(line.find("vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"), std::string::npos);
  EXPECT_FALSE(Lines().empty());
}

// Stop ends every connection at once, a call in flight included, however
// many clients are trickling headers.
TEST_F(HttpDoorTest, StopEndsEveryConnectionAtOnce) {
  flite_->Set({.pieces = Tone(1), .pause = milliseconds(20), .endless = true});
  HttpDoorOptions options;
  options.max_connections_per_client = 0;
  StartDoor(options);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawConnection>(door_->port(), "127.0.0.2"));
    // The header block is left open in the middle of a line. Its timeout is 10 s by default, so
    // closes seen within the next second or two come from the stop.
    ASSERT_TRUE(slow.back()->Send("GET /healthz HTTP/1.1\r\nX: "));
  }
  RawConnection call(door_->port());
  const std::string body = R"({"input":"x","response_format":"pcm"})";
  ASSERT_TRUE(call.Send(
      SpeechHead("Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") + body));
  // Makes sure that the stop meets a synthesis that is under way and not a request still being
  // read.
  ASSERT_TRUE(flite_->WaitForStarts(1));
  const auto start = Clock::now();
  door_->Stop();
  // Includes the time that Stop may wait for connections to end by themselves, at most half a
  // second.
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
  // Stop returns only after the calls have ended, so hardly any further wait is allowed.
  EXPECT_TRUE(core_->WaitForCalls(Clock::now() + milliseconds(100)));
  EXPECT_TRUE(call.ClosedWithin(milliseconds(1000)));
  for (auto& c : slow) EXPECT_TRUE(c->ClosedWithin(milliseconds(1000)));
}

// A speech call holds no thread of its own: calls whose clients read
// nothing leave the process's threads as they were, their audio waiting in
// bounded buffers. Each such call gives its place up after the core's
// step_aside_after, so a newcomer is served rather than refused.
TEST_F(HttpDoorTest, CallsHoldNoThreadAndOneWhoseClientReadsNothingStepsAside) {
  // A long text is minutes of audio, far more than the sockets hold.
  flite_->Set({.pieces_for_text = [](std::string_view text) {
    // "long" selects 400 quarter seconds, 100 s of audio; any other text gets a single piece. One
    // script thus serves both the calls that get stuck and the newcomer.
    return text.find("long") != std::string_view::npos ? Tone(400) : Tone(1);
  }});
  HttpDoorOptions options;
  // A buffer of one second fills quickly, so the calls soon wait on their clients.
  options.buffer_seconds = 1;
  StartDoor(options, /*max_queue=*/3, std::chrono::milliseconds(300));
  // The number of places comes from the gate itself, so the test fills it completely however it is
  // made up from workers and queue.
  const int places = core_->gate().capacity();
  // The clock's one timer thread, which its first timer starts, is the
  // service's whatever its calls.
  core_->clock().Cancel(core_->clock().At(core_->clock().Now() + std::chrono::hours(1), [] {}));
  const long threads_before = testing_support::ThreadCount("self");
  const std::string body = R"({"input": "A long text.", "voice": "fable", "response_format": "pcm"})";
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < places; ++i) {
    silent.push_back(std::make_unique<RawConnection>(door_->port()));
    ASSERT_TRUE(silent.back()->Send(
        SpeechHead("Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
        body));
  }
  // The count is taken once every call has been admitted, when a thread for each call would show.
  ASSERT_TRUE(tts_test::WaitFor([&] { return core_->gate().admitted() == places; }, std::chrono::seconds(10)));
  // At most, not equal: a thread that happens to end in the meantime is no failure.
  EXPECT_LE(testing_support::ThreadCount("self"), threads_before) << "threads before: " << threads_before;
  // Their audio fills the sockets, then their buffers; 300 ms on, each
  // stands aside.
  EXPECT_TRUE(tts_test::WaitFor([&] { return core_->gate().aside() == places; }, std::chrono::seconds(20)))
      << core_->gate().aside() << " of " << places << " aside; queued " << core_->Load().queued << ", busy "
      << core_->Load().busy;

  // Every place was taken by the silent calls, so this can only be served because they stood
  // aside; they are still connected and still unread.
  const httplib::Result newcomer = Speak(R"({"input": "Hi.", "voice": "fable", "response_format": "pcm"})");
  ASSERT_TRUE(newcomer) << "no answer";
  EXPECT_EQ(newcomer->status, 200) << newcomer->body;
  // A quarter second at 24 kHz, 2 bytes a sample.
  EXPECT_NEAR(static_cast<double>(newcomer->body.size()), 12000, 64);
}

}  // namespace
}  // namespace tts_server::http
