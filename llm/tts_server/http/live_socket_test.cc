// The live speech WebSocket on the HTTP door, in process, on loopback, over
// a core with scripted engines, spoken to by Beast's WebSocket client: a
// session, a cancel, refused input, the screen before the upgrade, the
// bounds on places, connections and a client that reads nothing.

#include "llm/tts_server/http/live_socket.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "llm/base/testing/child_processes.h"
#include "llm/tts_server/core/call_log.h"
#include "llm/tts_server/http/http_door.h"
#include "llm/tts_server/http/phone_messages.h"
#include "llm/tts_server/synthesis/synthesizer.h"
#include "llm/tts_server/testing/manual_clock.h"
#include "llm/tts_server/testing/raw_connection.h"
#include "llm/tts_server/testing/scripted_core.h"
#include "llm/tts_server/testing/scripted_engine.h"

// Designated initializers below leave the other members at their defaults
// on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace tts_server::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using nlohmann::json;
using testing_support::Behaviour;
using testing_support::Pieces;
using testing_support::Ramp;
using testing_support::ScriptedEngine;
using tts_http_test::RawConnection;
using tts_http_test::StatusOf;
using tts_server::WordMark;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using std::chrono::milliseconds;

// One message the server sent, or how the session ended.
struct Received {
  bool binary = false;
  std::string bytes;
  ErrorCode error;  // set: no message; websocket::error::closed for a close
};

// A WebSocket client of the live socket; every read has a deadline.
class LiveClient {
 public:
  // `socket_buffers`: the socket's send and receive buffers, when set.
  explicit LiveClient(int port, std::optional<int> socket_buffers = std::nullopt, const char* path = kLivePath)
      : port_(port), socket_buffers_(socket_buffers), path_(path) {}

  // The upgrade, with `protocols` (Sec-WebSocket-Protocol), `origin` and
  // `authorization` when not empty; the answer's head in `response`.
  ErrorCode Open(const std::string& protocols = "", const std::string& origin = "",
                 const std::string& authorization = "") {
    ErrorCode ec;
    auto& socket = ws_.next_layer();
    socket.open(asio::ip::tcp::v4(), ec);
    if (ec) return ec;
    if (socket_buffers_) {
      socket.set_option(asio::socket_base::receive_buffer_size(*socket_buffers_), ec);
      socket.set_option(asio::socket_base::send_buffer_size(*socket_buffers_), ec);
    }
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
    if (ec) return ec;
    ws_.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
      if (!protocols.empty()) req.set(beast::http::field::sec_websocket_protocol, protocols);
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
      if (!authorization.empty()) req.set(beast::http::field::authorization, authorization);
    }));
    ws_.handshake(response, "127.0.0.1", path_, ec);
    return ec;
  }

  bool Send(const json& message) { return SendText(message.dump()); }
  bool SendText(const std::string& text) {
    ErrorCode ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }
  // One text message in frames cut at `cuts` (byte offsets).
  bool SendInFrames(const std::string& text, const std::vector<size_t>& cuts) {
    ErrorCode ec;
    ws_.text(true);
    size_t at = 0;
    for (size_t cut : cuts) {
      ws_.write_some(false, asio::buffer(text.data() + at, cut - at), ec);
      at = cut;
    }
    ws_.write_some(true, asio::buffer(text.data() + at, text.size() - at), ec);
    return !ec;
  }
  bool SendBinary(const std::string& bytes) {
    ErrorCode ec;
    ws_.binary(true);
    ws_.write(asio::buffer(bytes), ec);
    return !ec;
  }

  Received Read(milliseconds timeout = milliseconds(10000)) {
    Received out;
    bool done = false;
    beast::flat_buffer buffer;
    ws_.async_read(buffer, [&](const ErrorCode& ec, size_t) {
      out.error = ec;
      done = true;
    });
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done) {
      ErrorCode ignored;
      ws_.next_layer().close(ignored);
      ioc_.restart();
      ioc_.run();
      out.error = asio::error::timed_out;
      return out;
    }
    out.binary = ws_.got_binary();
    out.bytes = beast::buffers_to_string(buffer.data());
    return out;
  }

  // What the session sent until it ended: the audio, the JSON messages,
  // whether audio came after the first JSON end or error, how it closed.
  struct Session {
    std::string audio;
    int audio_messages = 0;
    std::vector<size_t> audio_sizes;  // of each audio message
    std::vector<json> messages;
    // The audio bytes that had come before each message.
    std::vector<size_t> audio_before;
    bool audio_after_last = false;
    ErrorCode end;
    websocket::close_reason close;
  };
  Session ReadAll(milliseconds timeout = milliseconds(10000)) {
    Session s;
    bool last_seen = false;
    for (;;) {
      Received r = Read(timeout);
      if (r.error) {
        s.end = r.error;
        s.close = ws_.reason();
        return s;
      }
      if (r.binary) {
        s.audio_after_last |= last_seen;
        s.audio += r.bytes;
        ++s.audio_messages;
        s.audio_sizes.push_back(r.bytes.size());
      } else {
        s.messages.push_back(json::parse(r.bytes, nullptr, false));
        s.audio_before.push_back(s.audio.size());
        const json& type = s.messages.back()["type"];
        last_seen |= type == "end" || type == "error";
      }
    }
  }

  websocket::close_reason reason() const { return ws_.reason(); }

  websocket::response_type response;

 private:
  int port_;
  std::optional<int> socket_buffers_;
  const char* path_;
  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_{ioc_};
};

json Start(const std::string& voice = "fable", const std::string& format = "pcm") {
  return {{"type", "start"}, {"voice", voice}, {"response_format", format}};
}
json Text(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
json End() { return {{"type", "end"}}; }

constexpr char kSid[] = "stream-call-1";
json PhoneStart(const std::string& sid = kSid) { return {{"type", "start"}, {"voice", "fable"}, {"streamSid", sid}}; }
json MarkEcho(const std::string& name) { return {{"event", "mark"}, {"mark", {{"name", name}}}}; }

std::string FromBase64(const std::string& text) {
  std::string bytes(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  bytes.resize(static_cast<size_t>(n));
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) bytes.pop_back();
  return bytes;
}

// What the phone socket sent, as its platform sees it.
struct PhoneSession {
  std::string audio;  // the media payloads, decoded, in order
  size_t frames = 0;
  size_t odd_frames = 0;      // media whose payload is not 160 bytes
  size_t without_sid = 0;     // messages without the start's streamSid
  std::vector<size_t> marks;  // the marks' indexes, in order (SIZE_MAX: a name not ours)
  std::vector<size_t> frames_before_mark;
  std::vector<json> last;  // the end and error messages
  size_t after_last = 0;   // messages of any kind after the first of them
  ErrorCode end;
  websocket::close_reason close;
};

// Reads the phone socket to its close, calling `on_mark` with each mark's
// index as it comes (the platform's chance to echo it).
PhoneSession ReadPhone(LiveClient& client, const std::function<void(size_t)>& on_mark = {}) {
  PhoneSession s;
  for (;;) {
    Received r = client.Read();
    if (r.error) {
      s.end = r.error;
      s.close = client.reason();
      return s;
    }
    const json m = json::parse(r.bytes, nullptr, false);
    if (r.binary || m.value("streamSid", "") != kSid) ++s.without_sid;
    if (!s.last.empty()) ++s.after_last;
    const std::string event = m.value("event", "");
    if (event == "media") {
      const std::string frame = FromBase64(m["media"].value("payload", ""));
      s.odd_frames += frame.size() != 160;
      s.audio += frame;
      ++s.frames;
    } else if (event == "mark") {
      const std::optional<size_t> index = PhoneMarkIndex(m["mark"].value("name", ""));
      s.marks.push_back(index.value_or(SIZE_MAX));
      s.frames_before_mark.push_back(s.frames);
      if (on_mark && index) on_mark(*index);
    } else {
      s.last.push_back(m);
    }
  }
}

// The door over a real core with one in-process worker whose English voice
// speaks, for each text, a ramp of 40 samples a byte at 16 kHz, and
// remembers the texts.
class LiveSocketTest : public ::testing::Test {
 protected:
  LiveSocketTest() {
    auto flite = std::make_unique<ScriptedEngine>();
    flite_ = flite.get();
    SpeakByLength();
    synthesizer_ = std::make_unique<Synthesizer>(std::move(flite), std::make_unique<ScriptedEngine>());
  }

  // Its words (split at spaces) share the audio evenly.
  void SpeakByLength() {
    flite_->Set({.pieces_for_text =
                     [this](std::string_view text) {
                       std::lock_guard<std::mutex> lock(mu_);
                       texts_.emplace_back(text);
                       return Pieces{Ramp(40 * text.size())};
                     },
                 .words_for_text =
                     [](std::string_view text) { return testing_support::EvenWordMarks(text, 40 * text.size()); }});
  }
  // Audio without end, a piece every `pause`.
  void SpeakForever(milliseconds pause) { flite_->Set({.pieces = {Ramp(1600)}, .pause = pause, .endless = true}); }

  void StartDoor(HttpDoorOptions options = {}, CoreConfig config = {}, tts_server::Clock& clock = SteadyClock()) {
    ASSERT_FALSE(scripted_.Start(*synthesizer_, config, {&call_log_, &metrics_}, clock));
    core_ = scripted_.core();
    options.listen = "127.0.0.1:0";
    auto door = HttpDoor::Start(options, *core_, metrics_);
    ASSERT_TRUE(door.ok()) << door.error().text();
    door_ = std::move(*door);
  }

  void TearDown() override {
    door_.reset();
    core_ = nullptr;
    scripted_.Stop();
  }

  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The log's lines of live calls.
  std::vector<std::string> LiveLines() {
    std::vector<std::string> live;
    for (const std::string& line : Lines()) {
      if (line.find(kLivePath) != std::string::npos) live.push_back(line);
    }
    return live;
  }

  ScriptedEngine* flite_;
  std::unique_ptr<Synthesizer> synthesizer_;
  std::mutex mu_;
  std::vector<std::string> texts_;  // guarded by mu_
  std::vector<std::string> lines_;  // guarded by mu_
  tts::Logger log_{[this](std::string_view line) {
                     std::lock_guard<std::mutex> lock(mu_);
                     lines_.emplace_back(line);
                   },
                   [] { return std::tm{}; }, [](int) {}};
  CallLog call_log_{log_};
  ServiceMetrics metrics_{[this] { return core_ ? core_->Load() : CoreLoad{}; }};
  // For a test that moves time on itself; it outlives the core and door.
  tts_server::testing::ManualClock manual_clock_;
  testing_support::ScriptedCore scripted_;
  SpeechCore* core_ = nullptr;
  std::unique_ptr<HttpDoor> door_;
};

void ExpectNormalClose(const LiveClient::Session& s) {
  EXPECT_EQ(s.end, websocket::error::closed) << s.end.message();
  EXPECT_EQ(s.close.code, websocket::close_code::normal);
}

// The words of `text` (split at spaces) as a live socket in mu-law times
// them: what the phone socket's marks must follow.
std::vector<json> WordsOnTheLiveSocket(int port, const std::string& text, std::string* audio = nullptr) {
  LiveClient client(port);
  EXPECT_FALSE(client.Open());
  EXPECT_TRUE(client.Send(Start("fable", "mulaw")));
  EXPECT_TRUE(client.Send(Text(text)));
  EXPECT_TRUE(client.Send(End()));
  LiveClient::Session s = client.ReadAll();
  ExpectNormalClose(s);
  if (audio) *audio = s.audio;
  s.messages.pop_back();  // the end
  return s.messages;
}

// Text cut inside words, and messages cut into frames inside a character,
// is spoken clause by clause as the clauses complete; the audio is what the
// speech endpoint gives for the same clauses, in the same format; then the
// end, then a close.
TEST_F(LiveSocketTest, SpeaksTextSentInPiecesThenEndsAndCloses) {
  StartDoor();
  const std::string text = "Hello there, my good friend. Caf\xC3\xA9 time is here.";
  const std::vector<std::string> clauses = {"Hello there, my good friend.", "Caf\xC3\xA9 time is here.",
                                            "And now Caf\xC3\xA9"};
  const double seconds = 40.0 * (28 + 19 + 13) / 16000;
  for (const char* format : {"pcm", "mp3"}) {
    SCOPED_TRACE(format);
    {
      std::lock_guard<std::mutex> lock(mu_);
      texts_.clear();
    }
    LiveClient client(door_->port());
    ASSERT_FALSE(client.Open());
    ASSERT_TRUE(client.Send(Start("fable", format)));
    // Pieces of about 5 bytes, cut inside words (JSON carries whole
    // characters only).
    for (size_t at = 0, next; at < text.size(); at = next) {
      next = std::min(text.size(), at + 5);
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      ASSERT_TRUE(client.Send(Text(text.substr(at, next - at))));
    }
    ASSERT_TRUE(client.Send(Text(" And now")));
    // {"text":" Caf\xC3\xA9"...: frames that part between the é's two bytes.
    const std::string last = json{{"type", "text"}, {"text", " Caf\xC3\xA9"}}.dump();
    ASSERT_TRUE(client.SendInFrames(last, {last.find('\xC3') + 1, last.size() - 2}));
    ASSERT_TRUE(client.Send(End()));
    const LiveClient::Session s = client.ReadAll();
    ExpectNormalClose(s);
    EXPECT_EQ(Texts(), clauses);
    // A word message for each word of the text as sent, in order, with its
    // place in it and in the audio, before its audio; then the end.
    const std::string sent = text + " And now Caf\xC3\xA9";
    std::vector<std::pair<size_t, size_t>> words;
    for (size_t at = 0; at < sent.size();) {
      const size_t end = std::min(sent.find(' ', at), sent.size());
      if (end > at) words.emplace_back(at, end);
      at = end + 1;
    }
    ASSERT_EQ(s.messages.size(), words.size() + 1);
    double heard = 0;
    for (size_t i = 0; i < words.size(); ++i) {
      const json& m = s.messages[i];
      ASSERT_EQ(m["type"], "word") << m.dump();
      EXPECT_EQ(m["text_start"], words[i].first) << m.dump();
      EXPECT_EQ(m["text_end"], words[i].second) << m.dump();
      EXPECT_EQ(m["word"], sent.substr(words[i].first, words[i].second - words[i].first));
      EXPECT_GE(m["audio_start"].get<double>(), heard) << m.dump();
      EXPECT_GT(m["audio_end"].get<double>(), m["audio_start"].get<double>()) << m.dump();
      heard = m["audio_end"];
      if (std::string(format) == "pcm") {
        // 2 bytes a sample at 24 kHz, give or take the resampler's delay.
        EXPECT_LE(static_cast<double>(s.audio_before[i]), m["audio_start"].get<double>() * 48000 + 64) << m.dump();
      }
    }
    EXPECT_NEAR(heard, seconds, 0.001);
    const json& end = s.messages.back();
    EXPECT_EQ(end["type"], "end");
    EXPECT_EQ(end["spoken_text_end"], sent.size());
    EXPECT_DOUBLE_EQ(end["audio_seconds"].get<double>(), seconds);
    EXPECT_FALSE(s.audio_after_last);
    if (std::string(format) == "pcm") {
      EXPECT_NEAR(static_cast<double>(s.audio.size()), seconds * 24000 * 2, 64);
    }

    // The same clauses as one text, through the speech endpoint: the same
    // bytes (one encoder over the same samples).
    httplib::Client http("127.0.0.1", door_->port());
    auto plain = http.Post("/v1/audio/speech",
                           json{{"input", clauses[0] + "\n" + clauses[1] + "\n" + clauses[2]},
                                {"voice", "fable"},
                                {"response_format", format}}
                               .dump(),
                           "application/json");
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->status, 200);
    std::vector<std::string> twice = clauses;
    twice.insert(twice.end(), clauses.begin(), clauses.end());
    ASSERT_EQ(Texts(), twice) << "the speech endpoint cut the text differently";
    EXPECT_EQ(s.audio.size(), plain->body.size());
    EXPECT_TRUE(s.audio == plain->body) << "the live audio differs from the speech endpoint's";
  }
  ASSERT_TRUE(core_->WaitForCalls(Clock::now() + std::chrono::seconds(5)));
  const std::vector<std::string> live = LiveLines();
  ASSERT_EQ(live.size(), 2u);
  for (const std::string& line : live) EXPECT_NE(line.find("voice=\"bm_george\""), std::string::npos) << line;
  EXPECT_NE(live[0].find("http_status=200 format=pcm status=OK"), std::string::npos) << live[0];
  EXPECT_NE(live[1].find("http_status=200 format=mp3 status=OK"), std::string::npos) << live[1];
}

// A cancel stops the audio at once: the end comes next, no audio after it,
// then the close; the synthesis stops and the call is recorded Canceled.
TEST_F(LiveSocketTest, ACancelEndsTheAudioAtOnce) {
  SpeakForever(milliseconds(5));
  StartDoor();
  LiveClient client(door_->port());
  ASSERT_FALSE(client.Open());
  ASSERT_TRUE(client.Send(Start()));
  ASSERT_TRUE(client.Send(Text("Forever and ever. ")));
  Received first = client.Read();
  ASSERT_FALSE(first.error) << first.error.message();
  ASSERT_TRUE(first.binary);
  const auto cancelled_at = Clock::now();
  ASSERT_TRUE(client.Send({{"type", "cancel"}}));
  const LiveClient::Session s = client.ReadAll();
  EXPECT_LT(Clock::now() - cancelled_at, milliseconds(1000));
  ExpectNormalClose(s);
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0]["type"], "end");
  EXPECT_FALSE(s.audio_after_last);
  // The end counts all the audio the client got.
  const double got = static_cast<double>(first.bytes.size() + s.audio.size()) / 2 / 24000;
  EXPECT_NEAR(s.messages[0]["audio_seconds"].get<double>(), got, 0.01);
  EXPECT_TRUE(flite_->WaitUntilAllStopped());
  ASSERT_TRUE(core_->WaitForCalls(Clock::now() + std::chrono::seconds(5)));
  ASSERT_EQ(LiveLines().size(), 1u);
  EXPECT_TRUE(
      LiveLines()[0].ends_with("http_status=200 format=pcm error=\"the client cancelled the call\" status=Canceled\n"))
      << LiveLines()[0];
}

// Input the session cannot take ends it with an error message in the
// speech endpoint's error shape, then a normal close; nothing is spoken.
TEST_F(LiveSocketTest, RefusesBadInputWithAnErrorMessageThenCloses) {
  HttpDoorOptions options;
  options.max_body_bytes = 4096;
  options.header_timeout = milliseconds(500);
  StartDoor(options, CoreConfig{.max_text_bytes = 40});
  struct Frame {
    std::string bytes;
    bool binary = false;
  };
  auto text = [](const json& message) { return Frame{message.dump()}; };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    int status;
    std::string code;  // or the param, when the code is null
  };
  const Case cases[] = {
      {"nothing within the start's time", {}, 408, "timeout"},
      {"text before the start", {text(Text("Hello."))}, 400, "invalid_value"},
      {"a second start", {text(Start()), text(Text("Hello")), text(Start())}, 400, "invalid_value"},
      {"an unknown voice", {text(Start("xx_nobody"))}, 400, "voice"},
      {"a voice longer than any", {text(Start(std::string(300, 'v')))}, 400, "voice"},
      {"a speed out of range", {text({{"type", "start"}, {"speed", 9}})}, 400, "invalid_value"},
      {"an unknown format", {text(Start("fable", "ogg"))}, 400, "response_format"},
      {"frames of a format with headers",
       {text({{"type", "start"}, {"response_format", "mp3"}, {"frame_ms", 20}})},
       400,
       "frame_ms"},
      {"frames too long", {text({{"type", "start"}, {"response_format", "pcm"}, {"frame_ms", 70}})}, 400, "frame_ms"},
      {"frames of no whole number of samples",
       {text({{"type", "start"}, {"response_format", "pcm"}, {"sample_rate", 22050}, {"frame_ms", 15}})},
       400,
       "frame_ms"},
      {"frames of a length not a number",
       {text({{"type", "start"}, {"response_format", "pcm"}, {"frame_ms", "20"}})},
       400,
       "frame_ms"},
      {"not JSON", {Frame{"{start"}}, 400, "invalid_message"},
      {"not JSON, mid-call", {text(Start()), Frame{"{text"}}, 400, "invalid_message"},
      {"an unknown type", {text(Start()), text({{"type", "speak"}})}, 400, "invalid_message"},
      {"a binary message", {text(Start()), Frame{"\x01\x02", true}}, 400, "invalid_message"},
      {"more text than a call may send",
       {text(Start()), text(Text(std::string(30, 'a'))), text(Text(std::string(11, 'b')))},
       400,
       "invalid_value"},
      {"a message over the size bound", {text(Start()), text(Text(std::string(5000, 'a')))}, 413, "request_too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveClient client(door_->port());
    ASSERT_FALSE(client.Open());
    for (const Frame& f : c.frames) ASSERT_TRUE(f.binary ? client.SendBinary(f.bytes) : client.SendText(f.bytes));
    const LiveClient::Session s = client.ReadAll();
    ExpectNormalClose(s);
    EXPECT_TRUE(s.audio.empty());
    ASSERT_EQ(s.messages.size(), 1u);
    const json& m = s.messages[0];
    EXPECT_EQ(m["type"], "error") << m.dump();
    EXPECT_EQ(m["status"], c.status) << m.dump();
    const json& error = m["error"];
    for (const char* field : {"message", "type", "param", "code"}) EXPECT_TRUE(error.contains(field)) << field;
    EXPECT_TRUE(error["code"] == c.code || error["param"] == c.code) << m.dump();
    EXPECT_EQ(error["type"], "invalid_request_error");
    EXPECT_FALSE(error["message"].get<std::string>().empty());
  }
  EXPECT_TRUE(Texts().empty());
  ASSERT_TRUE(core_->WaitForCalls(Clock::now() + std::chrono::seconds(5)));
  // Once the service is stopping, a start is answered as a speech request.
  core_->BeginStop();
  LiveClient late(door_->port());
  ASSERT_FALSE(late.Open());
  ASSERT_TRUE(late.Send(Start()));
  const LiveClient::Session s = late.ReadAll();
  ExpectNormalClose(s);
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0]["status"], 503);
  EXPECT_EQ(s.messages[0]["error"]["message"], "the service is stopping");
}

// The upgrade is screened as any request: a foreign page, a missing or
// wrong key are refused before it, in HTTP; the key may come as a
// subprotocol entry, and only the live protocol is named in the answer.
TEST_F(LiveSocketTest, TheUpgradeIsScreenedAndTheKeyMayComeAsASubprotocol) {
  HttpDoorOptions options;
  options.api_key = "s3cret-key";
  StartDoor(options);
  struct Case {
    const char* name;
    std::string protocols, origin, authorization;
    int status;  // 101: upgraded
    std::string answered_protocol;
  };
  const Case cases[] = {
      {"no key", "live-speech", "", "", 401, ""},
      {"a wrong key", "live-speech, bearer.s3cret-kez", "", "", 401, ""},
      {"the key from a foreign page", "live-speech, bearer.s3cret-key", "https://evil.example", "", 403, ""},
      {"the key as a subprotocol", "live-speech, bearer.s3cret-key", "", "", 101, "live-speech"},
      {"the key as a subprotocol, from the door's page", "bearer.s3cret-key, live-speech", "http://127.0.0.1", "", 101,
       "live-speech"},
      {"the key alone as a subprotocol", "bearer.s3cret-key", "", "", 101, ""},
      {"the key's header", "", "", "Bearer s3cret-key", 101, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveClient client(door_->port());
    const ErrorCode ec = client.Open(c.protocols, c.origin, c.authorization);
    EXPECT_EQ(static_cast<int>(client.response.result_int()), c.status) << ec.message();
    if (c.status != 101) {
      EXPECT_EQ(ec, websocket::error::upgrade_declined);
      EXPECT_EQ(client.response.count(beast::http::field::sec_websocket_accept), 0u);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    const auto answered = client.response.find(beast::http::field::sec_websocket_protocol);
    EXPECT_EQ(answered == client.response.end() ? "" : std::string(answered->value()), c.answered_protocol);
    ASSERT_TRUE(client.Send(Start()));
    ASSERT_TRUE(client.Send(Text("Hi.")));
    ASSERT_TRUE(client.Send(End()));
    const LiveClient::Session s = client.ReadAll();
    ExpectNormalClose(s);
    ASSERT_FALSE(s.messages.empty());
    EXPECT_EQ(s.messages.back()["type"], "end");
    EXPECT_FALSE(s.audio.empty());
  }
  // Refusals in the API's shape, in HTTP.
  RawConnection raw(door_->port());
  ASSERT_TRUE(
      raw.Send("GET /v1/audio/speech/live HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
               "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: https://evil.example\r\n"
               "Authorization: Bearer s3cret-key\r\n\r\n"));
  const std::string refused = raw.Read(milliseconds(2000), "}}");
  EXPECT_EQ(StatusOf(refused), 403) << refused;
  EXPECT_NE(refused.find("\"code\":\"origin_not_allowed\""), std::string::npos) << refused;
  httplib::Client http("127.0.0.1", door_->port());
  auto plain = http.Get(kLivePath, {{"Authorization", "Bearer s3cret-key"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 426);
  EXPECT_EQ(plain->get_header_value("Upgrade"), "websocket");
  EXPECT_EQ(json::parse(plain->body)["error"]["code"], "upgrade_required");
  for (const std::string& line : Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_FALSE(Lines().empty());
}

// One worker and no queue. Sessions waiting for text hold no place: the
// speech endpoint is served beside them. A session's clause takes the only
// place; another session's clause then finds none and is refused with 429,
// which ends that session.
TEST_F(LiveSocketTest, IdleSessionsHoldNoPlaceAndAClauseBeyondThePlacesIsRefusedWith429) {
  StartDoor({}, CoreConfig{.max_queue = 0});
  LiveClient holder(door_->port());
  ASSERT_FALSE(holder.Open());
  ASSERT_TRUE(holder.Send(Start()));
  LiveClient second(door_->port());
  ASSERT_FALSE(second.Open());
  ASSERT_TRUE(second.Send(Start()));
  httplib::Client http("127.0.0.1", door_->port());
  http.set_read_timeout(std::chrono::seconds(5));
  auto served = http.Post("/v1/audio/speech", R"({"input":"x","response_format":"pcm"})", "application/json");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);

  SpeakForever(milliseconds(20));
  ASSERT_TRUE(holder.Send(Text("On and on. ")));
  ASSERT_TRUE(flite_->WaitForStarts(2));  // the speech request's, then the holder's
  ASSERT_TRUE(second.Send(Text("Me too. ")));
  ASSERT_TRUE(second.Send({{"type", "flush"}}));
  const LiveClient::Session s = second.ReadAll();
  ExpectNormalClose(s);
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0]["status"], 429);
  EXPECT_EQ(s.messages[0]["error"]["code"], "queue_full");
  EXPECT_EQ(s.messages[0]["error"]["type"], "rate_limit_error");
  ASSERT_TRUE(holder.Send({{"type", "cancel"}}));
  ExpectNormalClose(holder.ReadAll());
}

// A session counts against the connection limits for as long as it is open,
// and the door's stop ends its call at once: the client gets its end, then
// a close message 1001 (going away).
TEST_F(LiveSocketTest, ASessionHoldsItsConnectionUntilItClosesAndStopClosesIt) {
  SpeakForever(milliseconds(20));
  HttpDoorOptions options;
  options.max_connections_per_client = 1;
  StartDoor(options);
  LiveClient live(door_->port());
  ASSERT_FALSE(live.Open());
  ASSERT_TRUE(live.Send(Start()));
  ASSERT_TRUE(live.Send(Text("On and on. ")));
  ASSERT_TRUE(flite_->WaitForStarts(1));
  RawConnection other(door_->port());
  ASSERT_TRUE(other.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(StatusOf(other.Read(milliseconds(2000), "\r\n\r\n")), 503) << "the live session was evicted or not counted";
  // A request that comes after the answer does not turn the close into a
  // reset that loses the answer.
  RawConnection late(door_->port());
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_TRUE(late.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(StatusOf(late.Read(milliseconds(2000), "}")), 503) << "reset before its answer was read";
  // The client reads on while the door stops, as a client does.
  std::future<LiveClient::Session> read =
      std::async(std::launch::async, [&] { return live.ReadAll(milliseconds(3000)); });
  const auto start = Clock::now();
  door_->Stop();
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
  EXPECT_TRUE(core_->WaitForCalls(Clock::now() + milliseconds(100)));
  const LiveClient::Session s = read.get();
  EXPECT_NE(s.end, asio::error::timed_out) << "still open after the stop";
  ASSERT_FALSE(s.messages.empty());
  EXPECT_EQ(s.messages.back().value("type", ""), "end") << s.messages.back().dump();
  EXPECT_EQ(s.end, websocket::error::closed) << s.end.message();
  EXPECT_EQ(s.close.code, websocket::close_code::going_away);
  EXPECT_TRUE(flite_->WaitUntilAllStopped());
}

// A client that reads nothing holds its place no longer than the core's
// step-aside bound (another call is served meanwhile), and its connection
// no longer than the write timeout: both waits are the service clock's,
// which the test moves on.
TEST_F(LiveSocketTest, AClientThatReadsNothingStepsAsideThenIsCutOff) {
  // A second of audio for each of many sentences: far more than the
  // buffers hold.
  flite_->Set({.pieces = {Ramp(16000)}});
  HttpDoorOptions options;
  options.write_timeout = milliseconds(2000);
  options.buffer_seconds = 1;
  tts_server::testing::ManualClock& clock = manual_clock_;
  StartDoor(options, CoreConfig{.max_queue = 0, .step_aside_after = milliseconds(300)}, clock);
  LiveClient deaf(door_->port(), /*socket_buffers=*/4096);
  ASSERT_FALSE(deaf.Open());
  ASSERT_TRUE(deaf.Send(Start()));
  std::string text;
  for (int i = 0; i < 300; ++i) text += "On and on. ";
  ASSERT_TRUE(deaf.Send(Text(text)));
  ASSERT_TRUE(flite_->WaitForStarts(1));
  // What the service hands on through the clock at once runs while time
  // stands still; `done` is asked as time goes on in 50 ms steps.
  auto within = [&clock](milliseconds span, auto done) {
    for (milliseconds passed(0); passed <= span; passed += milliseconds(50)) {
      if (tts_test::WaitFor(
              [&] {
                clock.Advance(milliseconds(0));
                return done();
              },
              milliseconds(20))) {
        return true;
      }
      clock.Advance(milliseconds(50));
    }
    return false;
  };
  // Its audio fills the socket, then the session's buffer: the wait to
  // step aside begins; a write the client's socket still takes begins it
  // again. Within a second of the clock's time the call stands aside, its
  // connection still open, and the place is then served.
  ASSERT_TRUE(within(milliseconds(1000), [&] { return core_->gate().aside() == 1; })) << "the call never stepped aside";
  EXPECT_TRUE(LiveLines().empty()) << "the call ended instead";
  httplib::Client http("127.0.0.1", door_->port());
  http.set_read_timeout(std::chrono::seconds(5));
  auto served = http.Post("/v1/audio/speech", R"({"input":"x","response_format":"pcm"})", "application/json");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  // The write timeout closes the connection (not before it); its call ends.
  EXPECT_FALSE(within(milliseconds(1500), [&] { return !LiveLines().empty(); })) << "cut off before the write timeout";
  EXPECT_TRUE(within(milliseconds(1000), [&] { return !LiveLines().empty(); }));
  const std::vector<std::string> live = LiveLines();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_NE(live[0].find("status=Canceled"), std::string::npos) << live[0];
}

// Messages read ahead of the call are bounded: while the call cannot take
// them (its client reads nothing), the socket stops reading, and a client
// flooding messages is held back by TCP instead of filling memory.
TEST_F(LiveSocketTest, MessagesAreReadNoFurtherAheadThanItsQueue) {
  flite_->Set({.pieces = {Ramp(16000)}});
  HttpDoorOptions options;
  options.write_timeout = milliseconds(2000);
  options.buffer_seconds = 1;
  StartDoor(options, CoreConfig{.step_aside_after = milliseconds(200)});
  LiveClient flooder(door_->port(), /*socket_buffers=*/4096);
  ASSERT_FALSE(flooder.Open());
  ASSERT_TRUE(flooder.Send(Start()));
  std::string text;
  for (int i = 0; i < 300; ++i) text += "On and on. ";
  ASSERT_TRUE(flooder.Send(Text(text)));
  // The call waits for room for its audio once it has stepped aside.
  const auto start = Clock::now();
  while (core_->gate().aside() == 0 && Clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(core_->gate().aside(), 1) << "the call never waited for room";
  constexpr size_t kFlood = 256 << 20;
  std::atomic<size_t> sent{0};
  std::thread flood([&] {
    // Large messages that add no text, so that the call has no reason to end.
    const std::string message = json{{"type", "flush"}, {"padding", std::string(60000, 'a')}}.dump();
    while (sent < kFlood && flooder.SendText(message)) sent += message.size();
  });
  std::this_thread::sleep_for(milliseconds(1000));
  const size_t after_a_second = sent;
  flood.join();  // ends when the write timeout closes the connection
  EXPECT_LT(after_a_second, 32u << 20) << "the socket went on reading";
  EXPECT_LT(sent.load(), kFlood);
  EXPECT_TRUE(core_->WaitForCalls(Clock::now() + std::chrono::seconds(4)));
}

// With frame_ms, every audio message is one frame of that length in the
// format at its rate: the unframed audio's bytes, the last frame padded
// with the format's silence; each word still comes before the frame that
// holds its first sample.
TEST_F(LiveSocketTest, FramesAreExactInEveryHeaderlessFormat) {
  StartDoor();
  const std::string text = "Hello there, my good friend. Time is here, and so are we.";
  struct Case {
    const char* format;
    int sample_rate;  // 0: the format's default
    int frame_ms;
    size_t frame_bytes;
    std::string silence;
    double bytes_per_second;
  };
  const Case cases[] = {
      {"pcm", 0, 20, 960, std::string(2, '\0'), 48000},
      {"pcm", 16000, 10, 320, std::string(2, '\0'), 32000},
      {"pcm", 22050, 20, 882, std::string(2, '\0'), 44100},
      {"mulaw", 0, 20, 160, "\xFF", 8000},
      {"alaw", 8000, 60, 480, "\xD5", 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " at " + std::to_string(c.sample_rate) + " Hz, " + std::to_string(c.frame_ms) +
                 " ms");
    auto run = [&](int frame_ms) {
      json start = Start("fable", c.format);
      if (c.sample_rate != 0) start["sample_rate"] = c.sample_rate;
      if (frame_ms != 0) start["frame_ms"] = frame_ms;
      LiveClient client(door_->port());
      EXPECT_FALSE(client.Open());
      EXPECT_TRUE(client.Send(start));
      EXPECT_TRUE(client.Send(Text(text)));
      EXPECT_TRUE(client.Send(End()));
      LiveClient::Session s = client.ReadAll();
      ExpectNormalClose(s);
      return s;
    };
    const LiveClient::Session plain = run(0);
    const LiveClient::Session framed = run(c.frame_ms);
    ASSERT_FALSE(plain.audio.empty());
    for (size_t size : framed.audio_sizes) ASSERT_EQ(size, c.frame_bytes);
    const size_t frames = (plain.audio.size() + c.frame_bytes - 1) / c.frame_bytes;
    ASSERT_EQ(framed.audio.size(), frames * c.frame_bytes);
    EXPECT_TRUE(framed.audio.starts_with(plain.audio)) << "the frames are not the audio";
    for (size_t at = plain.audio.size(); at < framed.audio.size(); at += c.silence.size()) {
      ASSERT_EQ(framed.audio.substr(at, c.silence.size()), c.silence) << "padding at " << at;
    }
    // The same messages, each word before the frame with its first sample.
    ASSERT_EQ(framed.messages, plain.messages);
    ASSERT_GT(framed.messages.size(), 10u);
    for (size_t i = 0; i + 1 < framed.messages.size(); ++i) {
      const json& word = framed.messages[i];
      const auto first_frame =
          static_cast<size_t>(word["audio_start"].get<double>() * c.bytes_per_second) / c.frame_bytes;
      EXPECT_LE(framed.audio_before[i], first_frame * c.frame_bytes) << word.dump();
    }
    EXPECT_FALSE(framed.audio_after_last);
  }
}

// The phone socket: 20 ms frames of mu-law at 8 kHz as media messages (the
// speech endpoint's mu-law for the text, padded with 0xFF), the mark of
// each word right after the frame that holds its last sample, the
// streamSid on every message; the end, once the platform has echoed the
// last mark, says all of the text was heard and sent.
TEST_F(LiveSocketTest, ThePhoneSocketSendsFramesAndAMarkAfterEachWordsAudio) {
  StartDoor();
  const std::string text = "Hello there, my good friend. Time is here, and so are we.";
  std::string mulaw;
  const std::vector<json> words = WordsOnTheLiveSocket(door_->port(), text, &mulaw);
  ASSERT_EQ(words.size(), 12u);
  LiveClient client(door_->port(), std::nullopt, kPhonePath);
  ASSERT_FALSE(client.Open());
  ASSERT_TRUE(client.Send(PhoneStart()));
  ASSERT_TRUE(client.Send(Text(text.substr(0, 20))));
  ASSERT_TRUE(client.Send(Text(text.substr(20))));
  ASSERT_TRUE(client.Send(End()));
  // The platform echoes some marks late and out of order, and names of
  // marks that are not the socket's; the last one last.
  const PhoneSession s = ReadPhone(client, [&](size_t index) {
    if (index == 3) {
      EXPECT_TRUE(client.Send(MarkEcho("w2")));
      EXPECT_TRUE(client.Send(MarkEcho("w3")));
      EXPECT_TRUE(client.Send(MarkEcho("w1")));
      EXPECT_TRUE(client.Send(MarkEcho("w99")));
      EXPECT_TRUE(client.Send(MarkEcho("greeting")));
    }
    if (index + 1 == words.size()) {
      EXPECT_TRUE(client.Send(MarkEcho("w" + std::to_string(index))));
    }
  });
  EXPECT_EQ(s.end, websocket::error::closed) << s.end.message();
  EXPECT_EQ(s.close.code, websocket::close_code::normal);
  EXPECT_EQ(s.without_sid, 0u);
  EXPECT_EQ(s.odd_frames, 0u);
  ASSERT_EQ(s.frames, (mulaw.size() + 159) / 160);
  EXPECT_TRUE(s.audio.starts_with(mulaw)) << "the frames are not the speech's mu-law";
  EXPECT_EQ(s.audio.find_first_not_of('\xFF', mulaw.size()), std::string::npos) << "padded with other than silence";
  ASSERT_EQ(s.marks.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i].dump());
    EXPECT_EQ(s.marks[i], i);
    const auto end_byte = static_cast<size_t>(std::llround(words[i]["audio_end"].get<double>() * 8000));
    const size_t due = i + 1 == words.size() ? s.frames : (end_byte + 159) / 160;
    EXPECT_EQ(s.frames_before_mark[i], due) << "not right after the frame with the word's last sample";
  }
  ASSERT_EQ(s.last.size(), 1u);
  const json& end = s.last[0];
  EXPECT_EQ(end["type"], "end") << end.dump();
  EXPECT_EQ(end["spoken_text_end"], text.size());
  EXPECT_EQ(end["sent_text_end"], text.size());
  EXPECT_NEAR(end["audio_seconds"].get<double>(), mulaw.size() / 8000.0, 0.001);
  EXPECT_EQ(s.after_last, 0u);
  ASSERT_TRUE(core_->WaitForCalls(Clock::now() + std::chrono::seconds(5)));
  bool recorded = false;
  for (const std::string& line : Lines()) {
    if (line.find(kPhonePath) == std::string::npos) continue;
    recorded = true;
    EXPECT_NE(line.find("http_status=200 format=mulaw status=OK"), std::string::npos) << line;
  }
  EXPECT_TRUE(recorded);
}

// A clear, while the speech is made or once it has all been sent, stops
// it at once: the end comes next, says the caller heard up to the last
// mark echoed and was sent up to the last mark sent; nothing follows it.
TEST_F(LiveSocketTest, AClearOnThePhoneSocketEndsWithWhatTheCallerHeard) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "word" + std::to_string(i) + " ";
  text += "end.";
  const size_t samples = 40 * text.size();
  struct Case {
    const char* name;
    std::chrono::microseconds pause;  // before each of 40 pieces of the speech
    size_t clear_after_mark;
    std::string recorded;  // how the call is recorded
  };
  // A call that had sent all its speech ended well, whatever the caller heard.
  const Case cases[] = {
      {"while the speech is made", milliseconds(25), 4,
       "http_status=200 format=mulaw error=\"the client cancelled the call\" status=Canceled"},
      {"once it has all been sent", milliseconds(0), 30, "http_status=200 format=mulaw status=OK"},
  };
  StartDoor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flite_->Set({.pieces_for_text = [&](std::string_view) { return Pieces(40, Ramp(samples / 40)); },
                 .words_for_text = [&](std::string_view t) { return testing_support::EvenWordMarks(t, samples); },
                 .pause = c.pause});
    LiveClient client(door_->port(), std::nullopt, kPhonePath);
    ASSERT_FALSE(client.Open());
    ASSERT_TRUE(client.Send(PhoneStart()));
    ASSERT_TRUE(client.Send(Text(text)));
    ASSERT_TRUE(client.Send(End()));
    const PhoneSession s = ReadPhone(client, [&](size_t index) {
      if (index != c.clear_after_mark) return;
      EXPECT_TRUE(client.Send(MarkEcho("w1")));
      EXPECT_TRUE(client.Send({{"event", "clear"}}));
    });
    EXPECT_EQ(s.end, websocket::error::closed) << s.end.message();
    EXPECT_EQ(s.close.code, websocket::close_code::normal);
    EXPECT_EQ(s.without_sid, 0u);
    EXPECT_EQ(s.odd_frames, 0u);
    ASSERT_EQ(s.last.size(), 1u);
    const json& end = s.last[0];
    EXPECT_EQ(end["type"], "end") << end.dump();
    EXPECT_EQ(s.after_last, 0u) << "sent after the end";
    // "word0 word1 ": word 1 ends at byte 11; the last mark sent is the
    // last word the client got a mark for.
    EXPECT_EQ(end["spoken_text_end"], 11u) << end.dump();
    ASSERT_FALSE(s.marks.empty());
    ASSERT_LT(s.marks.back(), 31u);
    const size_t last = s.marks.back();
    size_t word_end = 0;
    for (size_t i = 0, at = 0; i <= last; ++i) {
      word_end = std::min(text.find(' ', at), text.size());
      at = word_end + 1;
    }
    EXPECT_EQ(end["sent_text_end"], word_end) << end.dump();
  }
  ASSERT_TRUE(core_->WaitForCalls(Clock::now() + std::chrono::seconds(5)));
  std::vector<std::string> phone;
  for (const std::string& line : Lines()) {
    if (line.find(kPhonePath) != std::string::npos) phone.push_back(line);
  }
  ASSERT_EQ(phone.size(), std::size(cases));
  for (size_t i = 0; i < phone.size(); ++i) EXPECT_NE(phone[i].find(cases[i].recorded), std::string::npos) << phone[i];
}

// The phone socket is screened as the live one (Host, Origin, the key, the
// subprotocol key), and refuses a start without streamSid (and an unknown
// voice with the streamSid it was given).
TEST_F(LiveSocketTest, ThePhoneSocketIsScreenedAsTheLiveOne) {
  SpeakForever(milliseconds(20));
  HttpDoorOptions options;
  options.api_key = "s3cret-key";
  options.header_timeout = milliseconds(500);
  StartDoor(options);
  struct Upgrade {
    const char* name;
    std::string host, origin, authorization, protocols;
    int status;
  };
  const Upgrade upgrades[] = {
      {"no key", "127.0.0.1", "", "", "", 401},
      {"a foreign host", "evil.example", "", "Bearer s3cret-key", "", 403},
      {"a foreign page", "127.0.0.1", "https://evil.example", "Bearer s3cret-key", "", 403},
      {"the key's header", "127.0.0.1", "", "Bearer s3cret-key", "", 101},
      {"the key as a subprotocol", "127.0.0.1", "", "", "bearer.s3cret-key", 101},
  };
  for (const Upgrade& u : upgrades) {
    SCOPED_TRACE(u.name);
    RawConnection raw(door_->port());
    ASSERT_TRUE(raw.Send("GET /v1/audio/speech/phone HTTP/1.1\r\nHost: " + u.host +
                         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                         (u.origin.empty() ? "" : "Origin: " + u.origin + "\r\n") +
                         (u.authorization.empty() ? "" : "Authorization: " + u.authorization + "\r\n") +
                         (u.protocols.empty() ? "" : "Sec-WebSocket-Protocol: " + u.protocols + "\r\n") + "\r\n"));
    EXPECT_EQ(StatusOf(raw.Read(milliseconds(2000), "\r\n\r\n")), u.status);
  }
  struct Refusal {
    const char* name;
    std::vector<json> messages;
    int status;
    std::string param_or_code;
    std::string sid;  // the refusal's, "" for none
  };
  json no_sid = PhoneStart();
  no_sid.erase("streamSid");
  json nobody = PhoneStart();
  nobody["voice"] = "xx_nobody";
  const Refusal refusals[] = {
      {"no start within its time", {}, 408, "timeout", ""},
      {"a start without streamSid", {no_sid}, 400, "streamSid", ""},
      {"an unknown voice", {nobody}, 400, "voice", kSid},
      {"text before the start", {Text("Hi.")}, 400, "invalid_value", ""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    LiveClient client(door_->port(), std::nullopt, kPhonePath);
    ASSERT_FALSE(client.Open("", "", "Bearer s3cret-key"));
    for (const json& m : r.messages) ASSERT_TRUE(client.Send(m));
    const LiveClient::Session s = client.ReadAll();
    ExpectNormalClose(s);
    ASSERT_EQ(s.messages.size(), 1u);
    const json& m = s.messages[0];
    EXPECT_EQ(m["type"], "error") << m.dump();
    EXPECT_EQ(m["status"], r.status) << m.dump();
    EXPECT_TRUE(m["error"]["param"] == r.param_or_code || m["error"]["code"] == r.param_or_code) << m.dump();
    EXPECT_EQ(m.value("streamSid", ""), r.sid) << m.dump();
  }
}

// A phone session counts against the connection limits, and at the stop
// sends its end and closes with 1001. (Alone on its door: a connection
// closed just before may not be gone yet from the door's count.)
TEST_F(LiveSocketTest, APhoneSessionCountsAgainstTheConnectionLimitsAndEndsAtTheStop) {
  SpeakForever(milliseconds(20));
  HttpDoorOptions options;
  options.max_connections_per_client = 1;
  StartDoor(options);
  LiveClient phone(door_->port(), std::nullopt, kPhonePath);
  ASSERT_FALSE(phone.Open("", "", ""));
  ASSERT_TRUE(phone.Send(PhoneStart()));
  ASSERT_TRUE(phone.Send(Text("On and on. ")));
  ASSERT_TRUE(flite_->WaitForStarts(1));
  RawConnection other(door_->port());
  ASSERT_TRUE(other.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(StatusOf(other.Read(milliseconds(2000), "\r\n\r\n")), 503) << "the phone session was not counted";
  std::future<PhoneSession> read = std::async(std::launch::async, [&] { return ReadPhone(phone); });
  door_->Stop();
  const PhoneSession s = read.get();
  EXPECT_EQ(s.end, websocket::error::closed) << s.end.message();
  EXPECT_EQ(s.close.code, websocket::close_code::going_away);
  EXPECT_EQ(s.without_sid, 0u);
  ASSERT_EQ(s.last.size(), 1u);
  EXPECT_EQ(s.last[0]["type"], "end") << s.last[0].dump();
  EXPECT_TRUE(flite_->WaitUntilAllStopped());
}

}  // namespace
}  // namespace tts_server::http
