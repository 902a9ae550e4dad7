// Measures live speech end to end: the built tts_server (real engines, its
// worker processes) on loopback, and clients that type a language model's
// answer into it while it is being written, over gRPC (LiveSpeech.Speak,
// the generated stub's blocking reader and writer on two threads) and over
// the HTTP door's WebSocket (/v1/audio/speech/live, Boost.Beast's client,
// asynchronous on a thread per session).
//
// Each session types an English answer of about 1,000 characters
// (sentences, clauses, numbers, a dash) at a language model's pace: 30
// bytes every 50 ms, pieces cut anywhere (inside words too, never inside a
// UTF-8 character, which JSON could not carry). With 1 and with 8 sessions
// at once, on connections of their own, each round runs two phases:
//  - "full": every session types its whole answer, then ends its text
//    (closes the gRPC sending side; {"type":"end"}) and reads to the end;
//  - "cancel": every session types about 400 bytes, then cancels.
// Per session (both phases):
//  1. first audio: from sending the piece that completes the first clause
//     the service speaks (found by feeding the pieces to the service's own
//     LiveText, llm/tts_server/core/live_text.h: a sentence mark, or a
//     clause mark after three words, followed by whitespace; or a run of
//     twelve words) to the first audio at the client;
// and per cancelling session:
//  2. cancel -> end: from sending cancel to receiving the end message; the
//     audio that arrived between the two (allowed: made before the service
//     saw the cancel) and any after the end (must be none);
// and per configuration:
//  3. the aggregate real-time factor of the full phases: the audio seconds
//     of all their sessions over the phases' wall time (first piece to the
//     last session's end).
// Targets: with 8 sessions, first audio p50 <= 50 ms and p99 <= 150 ms;
// cancel -> end <= 50 ms (judged on the p99); no audio after the end.
//
// Beside the figures: the CPU the service, this bench and every other
// process used during each configuration's rounds, and how late a 2 ms
// sleep of this bench woke up meanwhile (the wait for a core), so that a
// busy machine shows. -explain prints, for the longest first-audio and
// cancel waits of each configuration, the audio every other session of the
// same phase received during the wait: who had the workers then.
//
// The idle stage (-stage=idle; it runs before the typing above, on a
// server of its own) measures what open live sessions that send nothing
// cost the server process: its CPU (of one core, over a window of
// -idle_window_s), threads and resident memory, alone and then with
// -idle_sessions gRPC sessions (32 on each connection, the server's
// streams per connection) and as many WebSocket ones open, each having sent
// its start and nothing since; the sessions that opened, those refused and
// why; and the latency of a short GenerateTTS call, alone and beside them.
// Its server has no limit on live sessions per connection or per address,
// nor on HTTP connections per address, and a live_idle_timeout longer than
// the stage. Its clients are this process: two threads (a completion queue
// for gRPC, an io_context for the WebSockets) that wait once all are open.
//
// The realtime stage (-stage=realtime; after the idle stage, before the
// typing, on a server of its own with the service's default limits, but
// for -max_queue when -realtime_max_queue is given, and then no limit on
// live sessions per address either, as the bench's sessions share one) asks
// how many live sessions at once the service keeps in real time. For each
// count in -realtime_sessions, that many sessions on connections of their
// own (gRPC, or WebSocket with -realtime_transport=ws) each type an answer
// cut to about -realtime_bytes, -realtime_piece bytes every
// -realtime_tick_ms, then end their text and read to the end. Each is
// played from its first audio: the listener starts then and plays on in
// real time, so every audio message has a due time, and its lateness is
// its arrival less that. A session is kept in real time when it ended well
// and none of its audio was more than -realtime_late_ms late. Per count:
// the sessions kept, those that ran dry (any audio late at all), those that
// failed (and why), the lateness's max and p99 over every message, the
// first audio's p50 and p99 (measured as below), the aggregate real-time
// factor of the same run, and the sessions kept per unit of it; then the
// most sessions of the list that were all kept.
//
// The phone stage (-stage=phone; after the realtime stage, on a server of
// its own with no limit on live sessions per address) speaks to the phone
// socket (/v1/audio/speech/phone). For each count in -phone_sessions, that
// many sessions type as the realtime stage's do, each with a simulated
// phone platform that plays its 20 ms frames in real time from the first
// on and echoes each mark once the frame before it has played; every other
// session sends a clear after -phone_clear_after_ms of playing. Per count:
// the first frame after the first clause (p50, p99), clear -> end (p50,
// p99, max; target <= 20 ms), media after an end (must be 0), the sessions
// kept in real time (as the realtime stage judges them, a clearing one up
// to its clear) and the aggregate real-time factor of the same run (the
// frames' seconds over the first piece to the last frame). -realtime_max_queue
// sets its server's -max_queue too.
//
// Usage: live_bench [-stage=idle,realtime,phone,typing] [-server=<tts_server>]
//                   [-rounds=5] [-voice=bm_george] [-sessions=1,8]
//                   [-transports=grpc,ws] [-cancel_after=400] [-piece=30]
//                   [-tick_ms=50] [-stagger_ms=0] [-workers=0] [-keep_log]
//                   [-verbose] [-explain]
//                   [-idle_sessions=500] [-idle_per_channel=32]
//                   [-idle_window_s=5]
//                   [-realtime_sessions=8,16,24,32,48] [-realtime_transport=grpc]
//                   [-realtime_bytes=560] [-realtime_piece=24]
//                   [-realtime_tick_ms=120] [-realtime_late_ms=150]
//                   [-realtime_rounds=1] [-realtime_max_queue=-1]
//                   [-phone_sessions=8,32] [-phone_clear_after_ms=3000]
// The load average is printed at the start and at the end. Not a test.

#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "experimental/users/wendlemoor/llm/tts_grpc/tts.grpc.pb.h"
#include "llm/base/flags.h"
#include "llm/tts_server/core/live_text.h"
#include "llm/tts_server/testing/connected_channel.h"
#include "llm/tts_server/testing/process_meters.h"
#include "llm/tts_server/testing/server_process.h"
#include "tts_server/live/v1/live.grpc.pb.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace live = ::tts_server::live::v1;
namespace speech = ::experimental::users::wendlemoor::llm::tts_grpc;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using nlohmann::json;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Answers as a language model writes them: an opening sentence (short or
// long), clauses, lists after colons, numbers with points and commas, a
// dash, a non-ASCII letter.
constexpr const char* kAnswers[] = {
    "Sure, here is a short overview. Sourdough bread rises because of a living culture of wild yeast and lactic "
    "acid bacteria, usually called a starter. When you mix flour and water, the yeast feeds on the sugars in the "
    "flour and releases carbon dioxide; the gluten network traps that gas as small bubbles, which is why the dough "
    "grows. The bacteria, meanwhile, produce lactic and acetic acids: these give the bread its sour taste and help "
    "it keep for longer. A few practical tips: feed your starter about 4 to 12 hours before baking, so that it is "
    "at its most active; keep the dough at around 24 degrees, since a cold kitchen can double the rising time; and "
    "don't rush the final proof. You can tell the dough is ready when a gentle poke leaves a dent that springs back "
    "slowly \xE2\x80\x94 if it springs back at once, give it more time. Finally, bake it hot, at 250 degrees for "
    "the first 20 minutes, with steam in the oven. The steam keeps the crust soft long enough for the loaf to "
    "expand, and then it turns crisp and brown.",

    "The main difference between a process and a thread is what they share. A process has its own address space: "
    "its memory, its open files and its environment belong to it alone, and the operating system keeps other "
    "processes out. Threads, on the other hand, live inside a process and share all of that, while each keeps its "
    "own stack and registers. This has two consequences. First, threads are cheaper to create and to switch "
    "between, because there is no new address space to set up. Second, they need care: two threads that write the "
    "same variable at the same time can corrupt it, so you protect shared data with mutexes, atomic operations or "
    "message queues. Processes are safer, since a crash in one usually leaves the others running, but talking "
    "between them costs more, through pipes, sockets or shared memory. In practice, a web browser uses both: each "
    "tab runs in a process of its own, for safety, and each process runs many threads, for speed.",

    "Great question! Compound interest means that you earn interest not only on the money you put in, but also on "
    "the interest you have already earned. Suppose you invest 1,000 dollars at 5 percent a year. After the first "
    "year you have 1,050 dollars; after the second, 1,102.50, because the 5 percent now applies to 1,050 rather "
    "than to 1,000. The difference looks small at first, but it grows quickly: after 10 years you would have about "
    "1,629 dollars, and after 30 years about 4,322, more than four times what you started with. Three things make "
    "it work for you. Start early, since time does most of the work; reinvest what you earn, instead of spending "
    "it; and keep fees low, because a fee of 1 percent a year can eat a third of your gains over a few decades. "
    "The same rule works against you with debt: a credit card balance at 20 percent doubles in less than four "
    "years if you pay nothing.",

    "To travel from Paris to Rome by train, you have two good options. The quickest is a high-speed train from "
    "Paris Gare de Lyon to Milan, which takes about seven hours and crosses the Alps through the Fr\xC3\xA9jus "
    "tunnel; from Milan, a Frecciarossa reaches Rome in a little over three hours. With the connection, the whole "
    "trip takes about eleven hours, so leave early in the morning. The second option is a night train: you board "
    "in the evening, sleep in a couchette or a private cabin, and wake up in Italy. It is slower, but you save a "
    "night in a hotel, and many travellers find it more relaxing. A few tips: book the Paris to Milan leg two or "
    "three months ahead, when fares start at around 30 euros; check whether the Alpine line is open, since "
    "landslides have closed it for months at a time; and keep your ticket with you, because Italian conductors "
    "check them often.",
};

struct Settings {
  std::string voice = "bm_george";
  int rounds = 5;
  size_t piece_bytes = 30;
  std::chrono::milliseconds tick{50};
  size_t cancel_after = 400;
  std::chrono::milliseconds stagger{0};
  // Each answer cut at its last space within this many bytes; 0: whole.
  size_t answer_bytes = 0;
  bool verbose = false;
};

// The answer a session types: kAnswers[answer], cut at its last space
// within settings.answer_bytes (a space is never inside a UTF-8 character).
std::string AnswerText(int answer, const Settings& settings) {
  std::string text = kAnswers[answer];
  if (settings.answer_bytes > 0 && text.size() > settings.answer_bytes) {
    const size_t space = text.rfind(' ', settings.answer_bytes);
    text.resize(space == std::string::npos || space == 0 ? settings.answer_bytes : space);
  }
  return text;
}

// What one session sends and when.
struct Plan {
  int answer = 0;
  std::vector<std::string> pieces;  // piece k goes at tick k
  size_t clause_piece = 0;          // the piece that completes the first clause
  std::string clause;               // that clause, as the service cuts it
  // The piece that holds the clause's last character: before clause_piece
  // when the clause waited for the whitespace after it.
  size_t clause_last_char_piece = 0;
  // For a cancelling session: cancel goes at this tick, in place of its
  // piece; nullopt for a session that speaks its whole answer.
  std::optional<size_t> cancel_tick;
};

// `text` in pieces of `bytes` bytes, each cut back to the start of a UTF-8
// character.
std::vector<std::string> Pieces(const std::string& text, size_t bytes) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.size(), at + bytes);
    while (end < text.size() && end > at + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    pieces.push_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

Plan MakePlan(int answer, const Settings& settings, bool cancel) {
  Plan plan;
  plan.answer = answer;
  plan.pieces = Pieces(AnswerText(answer, settings), settings.piece_bytes);
  // The service's own rule: the first piece after which its LiveText has a
  // clause to speak.
  tts_server::LiveText text(1 << 20);
  plan.clause_piece = plan.pieces.size() - 1;
  for (size_t k = 0; k < plan.pieces.size(); ++k) {
    (void)text.Append(plan.pieces[k]);
    if (std::optional<tts_server::LiveText::Piece> first = text.Next()) {
      plan.clause_piece = k;
      plan.clause = first->text;
      const size_t last_byte = first->offset + first->text.size() - 1;
      for (size_t at = 0, j = 0; j <= k; at += plan.pieces[j++].size()) {
        if (last_byte < at + plan.pieces[j].size()) {
          plan.clause_last_char_piece = j;
          break;
        }
      }
      break;
    }
  }
  if (cancel) {
    size_t sent = 0, k = 0;
    while (k + 1 < plan.pieces.size() && sent < settings.cancel_after) sent += plan.pieces[k++].size();
    plan.cancel_tick = k;
  }
  return plan;
}

// What one session measured. Times are the client's.
struct SessionResult {
  const Plan* plan = nullptr;
  Clock::time_point clause_sent{}, first_audio{}, cancel_sent{}, end_received{};
  bool got_audio = false, got_end = false;
  // Audio that arrived after cancel was sent, before and after the end.
  uint64_t in_flight_bytes = 0, after_end_bytes = 0;
  uint64_t audio_bytes = 0;
  double bytes_per_second = 0;   // of the audio as it arrives
  double end_audio_seconds = 0;  // the end message's
  int64_t spoken_text_end = -1;
  int words = 0;
  // Each piece of audio: when it arrived, and its seconds.
  std::vector<std::pair<Clock::time_point, double>> arrivals;
  std::string error;

  double first_audio_ms() const { return Ms(first_audio - clause_sent); }
  double cancel_to_end_ms() const { return Ms(end_received - cancel_sent); }
};

// ---- gRPC ----

// Every channel is a connection of its own, connected before the session's
// clock starts.
using tts_server::testing_support::ConnectedChannel;

class GrpcSession {
 public:
  GrpcSession(live::LiveSpeech::Stub& stub, const Plan& plan, const Settings& settings, SessionResult& out)
      : stub_(stub), plan_(plan), settings_(settings), out_(out) {}

  // Opens the call and sends the start.
  bool Prepare() {
    out_.plan = &plan_;
    stream_ = stub_.Speak(&ctx_);
    live::LiveRequest start;
    start.mutable_start()->set_voice_model(settings_.voice);
    start.mutable_start()->set_speaking_rate(1.0f);
    if (!stream_->Write(start)) {
      const grpc::Status status = stream_->Finish();
      out_.error =
          "the start could not be sent: status " + std::to_string(status.error_code()) + ": " + status.error_message();
      return false;
    }
    reader_ = std::thread([this] { Read(); });
    return true;
  }

  // Types the answer from `t0` on, then waits for the call's end.
  void Run(Clock::time_point t0) {
    bool open = true;
    for (size_t k = 0; open && k < plan_.pieces.size(); ++k) {
      std::this_thread::sleep_until(t0 + static_cast<int64_t>(k) * settings_.tick);
      if (plan_.cancel_tick == k) {
        live::LiveRequest cancel;
        cancel.set_cancel(true);
        cancel_sent_ns_ = Clock::now().time_since_epoch().count();
        open = stream_->Write(cancel);
        break;
      }
      live::LiveRequest text;
      text.set_text(plan_.pieces[k]);
      if (k == plan_.clause_piece) out_.clause_sent = Clock::now();
      open = stream_->Write(text);
    }
    stream_->WritesDone();
    reader_.join();
    const grpc::Status status = stream_->Finish();
    const bool expected =
        plan_.cancel_tick ? status.error_code() == grpc::StatusCode::CANCELLED || status.ok() : status.ok();
    if (!expected && out_.error.empty()) {
      out_.error = "status " + std::to_string(status.error_code()) + ": " + status.error_message();
    }
    if (cancel_sent_ns_ != 0) out_.cancel_sent = Clock::time_point(Clock::duration(cancel_sent_ns_.load()));
  }

  ~GrpcSession() {
    if (reader_.joinable()) {
      ctx_.TryCancel();
      reader_.join();
    }
  }

 private:
  void Read() {
    live::LiveReply reply;
    while (stream_->Read(&reply)) {
      const Clock::time_point now = Clock::now();
      switch (reply.kind_case()) {
        case live::LiveReply::kAudio: {
          const uint64_t bytes = reply.audio().audio_content().size();
          if (!out_.got_audio) {
            out_.got_audio = true;
            out_.first_audio = now;
            out_.bytes_per_second = 4.0 * reply.audio().audio_sample_rate();
          }
          out_.audio_bytes += bytes;
          if (out_.bytes_per_second > 0) out_.arrivals.emplace_back(now, bytes / out_.bytes_per_second);
          const int64_t cancel = cancel_sent_ns_;
          if (out_.got_end) {
            out_.after_end_bytes += bytes;
          } else if (cancel != 0 && now.time_since_epoch().count() >= cancel) {
            out_.in_flight_bytes += bytes;
          }
          break;
        }
        case live::LiveReply::kWord:
          ++out_.words;
          break;
        case live::LiveReply::kEnd:
          out_.got_end = true;
          out_.end_received = now;
          out_.end_audio_seconds = reply.end().audio_seconds();
          out_.spoken_text_end = reply.end().spoken_text_end();
          break;
        case live::LiveReply::kMark:  // the bench sends no SSML
        case live::LiveReply::KIND_NOT_SET:
          break;
      }
    }
  }

  live::LiveSpeech::Stub& stub_;
  const Plan& plan_;
  const Settings& settings_;
  SessionResult& out_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<live::LiveRequest, live::LiveReply>> stream_;
  std::thread reader_;
  std::atomic<int64_t> cancel_sent_ns_{0};  // Clock's count; 0 until sent
};

// ---- WebSocket ----

// Writes a WebSocket's text messages one after another (Beast allows one
// write in flight). After a failed write the rest are dropped: the server
// may close first (after an end or an error), and the read tells why.
class TextWriter {
 public:
  explicit TextWriter(websocket::stream<asio::ip::tcp::socket>& ws) : ws_(ws) {}

  void Send(std::string message) {
    queue_.push_back(std::move(message));
    if (queue_.size() == 1) WriteFront();
  }

 private:
  void WriteFront() {
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [this](const ErrorCode& ec, size_t) {
      queue_.pop_front();
      if (ec) {
        queue_.clear();
        return;
      }
      if (!queue_.empty()) WriteFront();
    });
  }

  websocket::stream<asio::ip::tcp::socket>& ws_;
  std::deque<std::string> queue_;
};

// One session on an io_context of its own, run by the calling thread.
class WsSession {
 public:
  WsSession(int port, const Plan& plan, const Settings& settings, SessionResult& out)
      : port_(port), plan_(plan), settings_(settings), out_(out) {}

  // Connects, upgrades and sends the start (blocking).
  bool Prepare() {
    out_.plan = &plan_;
    ErrorCode ec;
    auto& socket = ws_.next_layer();
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
    if (!ec) socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec) ws_.handshake("127.0.0.1", "/v1/audio/speech/live", ec);
    if (!ec) {
      ws_.text(true);
      ws_.write(
          asio::buffer(
              json{{"type", "start"}, {"voice", settings_.voice}, {"speed", 1.0}, {"response_format", "pcm"}}.dump()),
          ec);
    }
    if (ec) out_.error = "connecting: " + ec.message();
    // pcm: 16-bit samples at 24 kHz.
    out_.bytes_per_second = 2.0 * 24000;
    return !ec;
  }

  // Types the answer from `t0` on and reads until the server closes.
  void Run(Clock::time_point t0) {
    t0_ = t0;
    Read();
    Tick(0);
    guard_.expires_after(std::chrono::minutes(5));
    guard_.async_wait([this](const ErrorCode& ec) {
      if (ec) return;
      if (out_.error.empty()) out_.error = "no close within 5 minutes";
      ErrorCode ignored;
      ws_.next_layer().close(ignored);
    });
    ioc_.run();
  }

 private:
  void Tick(size_t k) {
    if (k >= plan_.pieces.size()) return;
    ticker_.expires_at(t0_ + static_cast<int64_t>(k) * settings_.tick);
    ticker_.async_wait([this, k](const ErrorCode& ec) {
      if (ec || done_) return;
      if (plan_.cancel_tick == k) {
        out_.cancel_sent = Clock::now();
        cancelled_ = true;
        Send(json{{"type", "cancel"}}.dump());
        return;
      }
      if (k == plan_.clause_piece) out_.clause_sent = Clock::now();
      Send(json{{"type", "text"}, {"text", plan_.pieces[k]}}.dump());
      if (k + 1 == plan_.pieces.size()) {
        Send(json{{"type", "end"}}.dump());
        return;
      }
      Tick(k + 1);
    });
  }

  void Send(std::string message) { writer_.Send(std::move(message)); }

  void Read() {
    ws_.async_read(buffer_, [this](const ErrorCode& ec, size_t) {
      const Clock::time_point now = Clock::now();
      if (ec) {
        if (ec != websocket::error::closed && out_.error.empty()) out_.error = "reading: " + ec.message();
        if (!out_.got_end && out_.error.empty()) out_.error = "closed without an end";
        Finish();
        return;
      }
      if (ws_.got_binary()) {
        const uint64_t bytes = buffer_.size();
        if (!out_.got_audio) {
          out_.got_audio = true;
          out_.first_audio = now;
        }
        out_.audio_bytes += bytes;
        out_.arrivals.emplace_back(now, bytes / out_.bytes_per_second);
        if (out_.got_end) {
          out_.after_end_bytes += bytes;
        } else if (cancelled_) {
          out_.in_flight_bytes += bytes;
        }
      } else {
        const json message = json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false);
        const std::string type = message.is_object() ? message.value("type", "") : "";
        if (type == "word") {
          ++out_.words;
        } else if (type == "end") {
          out_.got_end = true;
          out_.end_received = now;
          out_.end_audio_seconds = message.value("audio_seconds", 0.0);
          out_.spoken_text_end = message.value("spoken_text_end", int64_t{-1});
        } else if (type == "error" && out_.error.empty()) {
          out_.error = "error message: " + message.dump();
        }
      }
      buffer_.clear();
      Read();
    });
  }

  void Finish() {
    done_ = true;
    ticker_.cancel();
    guard_.cancel();
  }

  const int port_;
  const Plan& plan_;
  const Settings& settings_;
  SessionResult& out_;
  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_{ioc_};
  TextWriter writer_{ws_};
  asio::steady_timer ticker_{ioc_};
  asio::steady_timer guard_{ioc_};
  beast::flat_buffer buffer_;
  Clock::time_point t0_{};
  bool cancelled_ = false;
  bool done_ = false;
};

// ---- the runs ----

enum class Transport { kGrpc, kWs };
const char* Name(Transport t) { return t == Transport::kGrpc ? "gRPC" : "WebSocket"; }

struct Phase {
  std::vector<Plan> plans;
  std::vector<SessionResult> results;
  Clock::time_point t0{};
  double wall_s = 0;  // the first tick to the last end
};

// `plans.size()` sessions at once, each on a connection of its own (the
// gRPC ones on `stubs`), started together (plus the stagger).
Phase RunPhase(Transport transport, std::vector<Plan> plans,
               std::vector<std::unique_ptr<live::LiveSpeech::Stub>>& stubs, int http_port, const Settings& settings) {
  Phase phase;
  phase.plans = std::move(plans);
  const size_t n = phase.plans.size();
  phase.results.resize(n);
  std::latch ready(static_cast<std::ptrdiff_t>(n));
  std::latch go(1);
  Clock::time_point t0{};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      const Plan& plan = phase.plans[i];
      SessionResult& out = phase.results[i];
      if (transport == Transport::kGrpc) {
        GrpcSession session(*stubs[i], plan, settings, out);
        const bool prepared = session.Prepare();
        ready.count_down();
        go.wait();
        if (prepared) session.Run(t0 + static_cast<int>(i) * settings.stagger);
      } else {
        WsSession session(http_port, plan, settings, out);
        const bool prepared = session.Prepare();
        ready.count_down();
        go.wait();
        if (prepared) session.Run(t0 + static_cast<int>(i) * settings.stagger);
      }
    });
  }
  ready.wait();
  t0 = Clock::now() + std::chrono::milliseconds(20);
  go.count_down();
  for (std::thread& thread : threads) thread.join();
  Clock::time_point last = t0;
  for (const SessionResult& r : phase.results) {
    if (r.got_end) last = std::max(last, r.end_received);
  }
  phase.t0 = t0;
  phase.wall_s = std::chrono::duration<double>(last - t0).count();
  return phase;
}

// A thread of this process that sleeps 2 ms at a time and notes how late
// it wakes: how long a runnable thread waits for a core on this machine
// meanwhile (the service's threads share the cores and the scheduler).
class WakeProbe {
 public:
  WakeProbe()
      : thread_([this] {
          constexpr auto kNap = std::chrono::milliseconds(2);
          while (!stop_) {
            const Clock::time_point due = Clock::now() + kNap;
            std::this_thread::sleep_until(due);
            const Clock::time_point now = Clock::now();
            std::lock_guard<std::mutex> lock(mu_);
            late_.emplace_back(now, Ms(now - due));
          }
        }) {}
  ~WakeProbe() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The lateness (ms) of the wake-ups between `from` and `to`, at `fraction`
  // (1: the most).
  double Late(Clock::time_point from, Clock::time_point to, double fraction) const {
    std::vector<double> v;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [at, ms] : late_) {
        if (at >= from && at <= to) v.push_back(ms);
      }
    }
    return v.empty() ? 0 : bench::Percentile(v, fraction);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<Clock::time_point, double>> late_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the other sessions of a phase received while one session waited:
// evidence of who had the workers then.
struct Window {
  double ms = -1;  // the wait; -1: none recorded
  std::string what;
  std::string others;  // one line per other session
};

Window Explain(const Phase& phase, size_t who, Clock::time_point from, Clock::time_point to, const std::string& what,
               const WakeProbe& probe) {
  Window w;
  w.ms = Ms(to - from);
  w.what = what;
  char line[256];
  std::snprintf(line, sizeof line, "      meanwhile a 2 ms sleep of this bench woke up to %.1f ms late\n",
                probe.Late(from, to, 1.0));
  w.others += line;
  double total = 0;
  for (size_t j = 0; j < phase.results.size(); ++j) {
    const SessionResult& r = phase.results[j];
    double seconds = 0, before_window = 0;
    for (const auto& [at, s] : r.arrivals) {
      if (at < from) before_window += s;
      if (at >= from && at < to) seconds += s;
    }
    if (j == who) continue;
    total += seconds;
    std::snprintf(line, sizeof line,
                  "      #%zu (answer %d): %5.2f s of audio in the window, %5.2f s before it; its first clause "
                  "sent at %+7.1f ms, its first audio at %+7.1f ms\n",
                  j, r.plan->answer, seconds, before_window,
                  r.clause_sent != Clock::time_point{} ? Ms(r.clause_sent - from) : 0.0,
                  r.got_audio ? Ms(r.first_audio - from) : 0.0);
    w.others += line;
  }
  std::snprintf(line, sizeof line, "      the others together: %.2f s of audio in %.1f ms\n", total, w.ms);
  w.others += line;
  return w;
}

struct Row {
  Transport transport;
  int sessions = 0;
  std::vector<double> first_ms, cancel_ms;
  std::vector<std::vector<double>> first_ms_by_answer = std::vector<std::vector<double>>(std::size(kAnswers));
  // Cancelling sessions whose cancel came before any audio: their first
  // audio is counted as the time to their end (a lower bound).
  int no_audio_before_cancel = 0;
  double in_flight_max_s = 0;
  uint64_t after_end_bytes = 0;
  double audio_s = 0, wall_s = 0;
  int failed = 0;
  // CPU time over the rounds, in ms: the service (server and workers), this
  // bench, every other process; and the rounds' wall time.
  double service_cpu_ms = 0, bench_cpu_ms = 0, others_cpu_ms = 0, rounds_wall_ms = 0;
  // How late a 2 ms sleep woke up during the rounds (WakeProbe), ms.
  double wake_late_p99 = 0, wake_late_max = 0;
  Window worst_first, worst_cancel;
};

void Account(Row& row, const Phase& phase, bool full, const Settings& settings, int round, const char* kind,
             const WakeProbe& probe) {
  for (size_t i = 0; i < phase.results.size(); ++i) {
    const SessionResult& r = phase.results[i];
    const Plan& plan = *r.plan;
    const bool cancelled_first = !full && !r.got_audio && r.got_end && r.error.empty();
    const bool ok = r.error.empty() && r.got_end && (r.got_audio || cancelled_first);
    if (!ok) {
      ++row.failed;
      std::fprintf(stderr, "live_bench: %s, %d sessions, round %d, %s session %zu: %s\n", Name(row.transport),
                   row.sessions, round, kind, i,
                   !r.error.empty() ? r.error.c_str()
                   : !r.got_end     ? "no end message"
                                    : "no audio");
    }
    char what[200];
    if (r.clause_sent != Clock::time_point{} && (r.got_audio || cancelled_first)) {
      const Clock::time_point first = r.got_audio ? r.first_audio : r.end_received;
      const double ms = Ms(first - r.clause_sent);
      row.no_audio_before_cancel += cancelled_first;
      row.first_ms.push_back(ms);
      row.first_ms_by_answer[plan.answer].push_back(ms);
      if (ms > row.worst_first.ms) {
        std::snprintf(what, sizeof what, "round %d, %s session #%zu (answer %d), first clause sent at %+.1f ms%s",
                      round, kind, i, plan.answer, Ms(r.clause_sent - phase.t0),
                      cancelled_first ? ", no audio before its cancel" : "");
        row.worst_first = Explain(phase, i, r.clause_sent, first, what, probe);
      }
    }
    row.after_end_bytes += r.after_end_bytes;
    const double in_flight_s = r.bytes_per_second > 0 ? r.in_flight_bytes / r.bytes_per_second : 0;
    if (!full && r.got_end && r.cancel_sent != Clock::time_point{}) {
      row.cancel_ms.push_back(r.cancel_to_end_ms());
      row.in_flight_max_s = std::max(row.in_flight_max_s, in_flight_s);
      if (r.cancel_to_end_ms() > row.worst_cancel.ms) {
        std::snprintf(what, sizeof what, "round %d, session #%zu (answer %d), %.2f s of audio in flight", round, i,
                      plan.answer, in_flight_s);
        row.worst_cancel = Explain(phase, i, r.cancel_sent, r.end_received, what, probe);
      }
    }
    if (full) row.audio_s += r.end_audio_seconds;
    if (settings.verbose) {
      std::printf("  %-9s n=%d round %d %-6s #%zu answer %d: clause piece %zu, first audio %7.1f ms",
                  Name(row.transport), row.sessions, round, kind, i, plan.answer, plan.clause_piece,
                  r.got_audio ? r.first_audio_ms() : -1.0);
      if (!full) {
        std::printf(", cancel->end %6.1f ms, in flight %.2f s, after end %llu B",
                    r.got_end ? r.cancel_to_end_ms() : -1.0, in_flight_s,
                    static_cast<unsigned long long>(r.after_end_bytes));
      }
      std::printf(", audio %.1f s, spoken to byte %lld of %zu\n", r.end_audio_seconds,
                  static_cast<long long>(r.spoken_text_end), std::string(kAnswers[plan.answer]).size());
    }
  }
  if (full) row.wall_s += phase.wall_s;
}

double SelfCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Runs a phase of `sessions` sessions that each say one short sentence:
// connects the channels (and wakes the workers) before the clock starts.
void WarmUp(Transport transport, int sessions, std::vector<std::unique_ptr<live::LiveSpeech::Stub>>& stubs,
            int http_port, const Settings& settings) {
  std::vector<Plan> warm;
  for (int i = 0; i < sessions; ++i) {
    Plan plan;
    plan.pieces = {"Hello there. "};
    warm.push_back(plan);
  }
  const Phase phase = RunPhase(transport, std::move(warm), stubs, http_port, settings);
  std::map<std::string, int> errors;
  for (const SessionResult& r : phase.results) {
    if (!r.error.empty()) ++errors[r.error];
  }
  for (const auto& [error, n] : errors) {
    std::fprintf(stderr, "live_bench: warm-up of %d sessions: %d failed: %s\n", sessions, n, error.c_str());
  }
}

Row RunConfiguration(Transport transport, int sessions, const tts_server::testing_support::ServerProcess& server,
                     const std::vector<pid_t>& service_pids, const Settings& settings) {
  Row row;
  row.transport = transport;
  row.sessions = sessions;
  std::vector<std::unique_ptr<live::LiveSpeech::Stub>> stubs;
  const int answers = static_cast<int>(std::size(kAnswers));
  if (transport == Transport::kGrpc) {
    for (int i = 0; i < sessions; ++i) {
      stubs.push_back(live::LiveSpeech::NewStub(ConnectedChannel(server.Target())));
    }
  }
  WarmUp(transport, sessions, stubs, server.http_port(), settings);
  const double service_cpu = tts_server::testing_support::CpuMs(service_pids), bench_cpu = SelfCpuMs(),
               busy = tts_server::testing_support::MachineBusyMs();
  const Clock::time_point start = Clock::now();
  WakeProbe probe;
  for (int round = 0; round < settings.rounds; ++round) {
    for (const bool full : {true, false}) {
      std::vector<Plan> plans;
      for (int i = 0; i < sessions; ++i) plans.push_back(MakePlan((i + round) % answers, settings, !full));
      const Phase phase = RunPhase(transport, std::move(plans), stubs, server.http_port(), settings);
      Account(row, phase, full, settings, round, full ? "full" : "cancel", probe);
    }
  }
  probe.Stop();
  row.rounds_wall_ms = Ms(Clock::now() - start);
  row.wake_late_p99 = probe.Late(start, Clock::now(), 0.99);
  row.wake_late_max = probe.Late(start, Clock::now(), 1.0);
  row.service_cpu_ms = tts_server::testing_support::CpuMs(service_pids) - service_cpu;
  row.bench_cpu_ms = SelfCpuMs() - bench_cpu;
  row.others_cpu_ms = tts_server::testing_support::MachineBusyMs() - busy - row.service_cpu_ms - row.bench_cpu_ms;
  return row;
}

std::string Figure(const std::vector<double>& v, double fraction) {
  if (v.empty()) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", bench::Percentile(v, fraction));
  return text;
}

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  }
  return out;
}

// ---- sessions kept in real time ----

struct RealtimeSettings {
  std::vector<int> sessions;
  Transport transport = Transport::kGrpc;
  int rounds = 1;
  double late_limit_ms = 150;
  int64_t max_queue = -1;  // the server's -max_queue; below 0: its default
};

// A session as its listener hears it: playing starts at the first audio
// and goes on in real time, so the first sample of each audio message is
// due at the first audio's arrival plus the audio before it. The lateness
// of each message (ms): its arrival less that due time; above 0 the
// listener had run dry. The first message's is 0.
std::vector<double> Lateness(const SessionResult& r) {
  std::vector<double> late;
  if (r.arrivals.empty()) return late;
  const Clock::time_point first = r.arrivals.front().first;
  double due_s = 0;
  for (const auto& [at, seconds] : r.arrivals) {
    late.push_back(Ms(at - first) - due_s * 1000);
    due_s += seconds;
  }
  return late;
}

struct RealtimeRow {
  int sessions = 0;
  int asked = 0, kept = 0, ran_dry = 0, failed = 0;
  std::map<std::string, int> failed_why;
  std::vector<double> late_ms;   // every audio message's, every session's
  double worst_ms = 0;           // the latest message of any session
  std::vector<double> first_ms;  // first clause sent -> first audio
  double audio_s = 0, wall_s = 0;
  // Cores busy on average over the rounds: the service, every other process.
  double service_cores = 0, others_cores = 0;
};

RealtimeRow RunRealtime(int sessions, const tts_server::testing_support::ServerProcess& server,
                        const std::vector<pid_t>& service_pids, const Settings& settings, const RealtimeSettings& rt) {
  RealtimeRow row;
  row.sessions = sessions;
  std::vector<std::unique_ptr<live::LiveSpeech::Stub>> stubs;
  if (rt.transport == Transport::kGrpc) {
    for (int i = 0; i < sessions; ++i) {
      stubs.push_back(live::LiveSpeech::NewStub(ConnectedChannel(server.Target())));
    }
  }
  WarmUp(rt.transport, sessions, stubs, server.http_port(), settings);
  const int answers = static_cast<int>(std::size(kAnswers));
  const double service_cpu = tts_server::testing_support::CpuMs(service_pids), self_cpu = SelfCpuMs(),
               busy = tts_server::testing_support::MachineBusyMs();
  const Clock::time_point start = Clock::now();
  for (int round = 0; round < rt.rounds; ++round) {
    std::vector<Plan> plans;
    for (int i = 0; i < sessions; ++i) plans.push_back(MakePlan((i + round) % answers, settings, false));
    const Phase phase = RunPhase(rt.transport, std::move(plans), stubs, server.http_port(), settings);
    for (size_t i = 0; i < phase.results.size(); ++i) {
      const SessionResult& r = phase.results[i];
      ++row.asked;
      const std::vector<double> late = Lateness(r);
      const double worst = late.empty() ? 0 : *std::max_element(late.begin(), late.end());
      row.late_ms.insert(row.late_ms.end(), late.begin(), late.end());
      row.worst_ms = std::max(row.worst_ms, worst);
      for (const auto& arrival : r.arrivals) row.audio_s += arrival.second;
      if (r.got_audio && r.clause_sent != Clock::time_point{}) row.first_ms.push_back(r.first_audio_ms());
      row.ran_dry += worst > 0;
      const bool ok = r.error.empty() && r.got_end && r.got_audio;
      if (!ok) {
        ++row.failed;
        ++row.failed_why[!r.error.empty() ? r.error.substr(0, 200) : !r.got_end ? "no end message" : "no audio"];
      }
      row.kept += ok && worst <= rt.late_limit_ms;
      if (settings.verbose) {
        std::printf("  n=%d round %d #%zu answer %d: first audio %7.1f ms, worst lateness %7.1f ms, audio %.1f s%s%s\n",
                    sessions, round, i, r.plan->answer, r.got_audio ? r.first_audio_ms() : -1.0, worst,
                    r.end_audio_seconds, ok ? "" : ", failed: ", ok ? "" : r.error.c_str());
      }
    }
    row.wall_s += phase.wall_s;
  }
  const double wall_ms = std::max(1.0, Ms(Clock::now() - start));
  const double service_ms = tts_server::testing_support::CpuMs(service_pids) - service_cpu;
  row.service_cores = service_ms / wall_ms;
  row.others_cores =
      (tts_server::testing_support::MachineBusyMs() - busy - service_ms - (SelfCpuMs() - self_cpu)) / wall_ms;
  return row;
}

// The built server on loopback ports with `args`, its log kept with
// `keep_log` (or when it does not start: then null, and said why).
std::unique_ptr<tts_server::testing_support::ServerProcess> StartServer(const std::string& binary,
                                                                        const std::vector<std::string>& args,
                                                                        bool keep_log) {
  std::vector<std::string> loopback{"-listen=127.0.0.1:0"};
  loopback.insert(loopback.end(), args.begin(), args.end());
  auto server = std::make_unique<tts_server::testing_support::ServerProcess>(binary, loopback);
  if (!server->ok() || server->http_port() == 0) {
    std::fprintf(stderr, "live_bench: tts_server did not start (log: %s)\n", server->log_path().c_str());
    server->Keep();
    return nullptr;
  }
  if (keep_log) server->Keep();
  return server;
}

// The realtime stage: how many live sessions at once the service keeps in
// real time. On a server of its own; each count of sessions on connections
// of their own, typing at a language model's pace and ending their text.
int RunRealtimeStage(const std::string& server_binary, int64_t workers, bool keep_log, const Settings& settings,
                     const RealtimeSettings& rt) {
  std::vector<std::string> server_args{"-stall_timeout=0"};
  if (workers > 0) server_args.push_back("-workers=" + std::to_string(workers));
  if (rt.max_queue >= 0) {
    // Measuring capacity: the bench's sessions all come from one address,
    // whose own share would bound them first.
    server_args.push_back("-max_queue=" + std::to_string(rt.max_queue));
    server_args.push_back("-max_live_sessions_per_peer=0");
  }
  const std::unique_ptr<tts_server::testing_support::ServerProcess> started =
      StartServer(server_binary, server_args, keep_log);
  if (started == nullptr) return 1;
  tts_server::testing_support::ServerProcess& server = *started;
  std::vector<pid_t> service_pids = server.WorkerPids();
  const size_t worker_count = service_pids.size();
  service_pids.push_back(server.pid());
  std::printf(
      "live_bench, realtime stage: %s with %zu synthesis workers, -max_queue %s, %u cores, voice %s (%s)\n"
      "%s sessions, each on a connection of its own, typing %zu bytes every %lld ms, then the end; %d "
      "round%s; a session is kept in real time when no audio arrives more than %.0f ms after it is due\n",
      server_binary.c_str(), worker_count, rt.max_queue >= 0 ? std::to_string(rt.max_queue).c_str() : "default",
      std::max(1u, std::thread::hardware_concurrency()), settings.voice.c_str(),
      tts_server::testing_support::LoadAverage().c_str(), Name(rt.transport), settings.piece_bytes,
      static_cast<long long>(settings.tick.count()), rt.rounds, rt.rounds == 1 ? "" : "s", rt.late_limit_ms);
  for (int a = 0; a < static_cast<int>(std::size(kAnswers)); ++a) {
    const Plan plan = MakePlan(a, settings, false);
    std::printf("  answer %d: %zu bytes in %zu pieces (%.2f s of typing); first clause complete with piece %zu\n", a,
                AnswerText(a, settings).size(), plan.pieces.size(),
                static_cast<double>(plan.pieces.size() - 1) * settings.tick.count() / 1000, plan.clause_piece);
  }
  std::printf("\n%8s %9s %7s %6s %9s %9s %9s %9s %9s %7s %7s %8s  %s\n", "sessions", "kept", "ran dry", "failed",
              "late max", "late p99", "first p50", "first p99", "audio s", "wall s", "RTF", "kept/RTF",
              "cores: service others");
  std::fflush(stdout);
  std::vector<RealtimeRow> rows;
  for (int sessions : rt.sessions) {
    const RealtimeRow row = RunRealtime(std::max(1, sessions), server, service_pids, settings, rt);
    const double rtf = row.wall_s > 0 ? row.audio_s / row.wall_s : 0;
    const double kept_per_round = static_cast<double>(row.kept) / rt.rounds;
    char kept[24];
    std::snprintf(kept, sizeof kept, "%d/%d", row.kept, row.asked);
    std::printf("%8d %9s %7d %6d %9.1f %9s %9s %9s %9.1f %7.2f %6.1fx %8.3f  %13.2f %6.2f\n", row.sessions, kept,
                row.ran_dry, row.failed, row.worst_ms, Figure(row.late_ms, 0.99).c_str(),
                Figure(row.first_ms, 0.5).c_str(), Figure(row.first_ms, 0.99).c_str(), row.audio_s, row.wall_s, rtf,
                rtf > 0 ? kept_per_round / rtf : 0.0, row.service_cores, row.others_cores);
    for (const auto& [why, n] : row.failed_why) std::printf("%8s failed %d: %s\n", "", n, why.c_str());
    std::fflush(stdout);
    rows.push_back(row);
  }
  std::printf(
      "(lateness, ms: an audio message's arrival less the moment its first sample is due, for a listener that "
      "starts playing at the session's first audio; max and p99 over every message of every session; ran dry: "
      "sessions with a message late at all; first: the piece completing the first clause sent -> the first "
      "audio, ms; audio: the seconds received by all sessions; wall: the first piece sent to the last end "
      "received, summed over the rounds; RTF: audio over wall; kept/RTF: sessions kept per round over the RTF; "
      "cores: busy on average during the rounds)\n");
  int largest = 0;
  for (const RealtimeRow& row : rows) {
    if (row.kept == row.asked) largest = std::max(largest, row.sessions);
  }
  if (largest > 0) {
    std::printf("the most sessions at once, of those tried, all kept in real time: %d\n", largest);
  } else {
    std::printf("the most sessions at once, of those tried, all kept in real time: none\n");
  }
  std::printf("(%s at the end)\n", tts_server::testing_support::LoadAverage().c_str());
  if (keep_log) std::printf("the service's log: %s\n", server.log_path().c_str());
  std::printf("\n");
  std::fflush(stdout);
  return 0;
}

// ---- the phone socket ----

struct PhoneBenchSettings {
  std::vector<int> sessions;
  // A clearing session sends its clear once this much of its audio has
  // played.
  std::chrono::milliseconds clear_after{3000};
  double late_limit_ms = 150;
  int64_t max_queue = -1;  // the server's -max_queue; below 0: its default
};

// What one phone session measured, beside SessionResult's figures.
struct PhoneResult {
  SessionResult r;  // arrivals: one per frame
  bool clears = false;
  Clock::time_point clear_sent{}, last_media{};
  int frames = 0, odd_frames = 0, marks = 0, echoes = 0;
  int media_after_end = 0;
  int64_t sent_text_end = -1;
};

// A phone session and the platform it speaks to, on an io_context of its
// own: the agent types the answer into /v1/audio/speech/phone; the platform
// plays each 20 ms frame in real time from the first one on (a frame that
// comes late is played when it comes) and echoes each mark once the frame
// before it has played. A clearing session sends its clear after
// clear_after of playing, as a caller who starts to speak would make its
// agent do.
class PhoneBenchSession {
 public:
  static constexpr auto kFrame = std::chrono::milliseconds(20);

  PhoneBenchSession(int port, const Plan& plan, const Settings& settings, const PhoneBenchSettings& phone, bool clears,
                    PhoneResult& out)
      : port_(port), plan_(plan), settings_(settings), phone_(phone), out_(out) {
    out_.clears = clears;
  }

  bool Prepare() {
    out_.r.plan = &plan_;
    ErrorCode ec;
    auto& socket = ws_.next_layer();
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
    if (!ec) socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec) ws_.handshake("127.0.0.1", "/v1/audio/speech/phone", ec);
    if (!ec) {
      ws_.text(true);
      ws_.write(asio::buffer(json{{"type", "start"}, {"voice", settings_.voice}, {"streamSid", "stream-bench"}}.dump()),
                ec);
    }
    if (ec) out_.r.error = "connecting: " + ec.message();
    out_.r.bytes_per_second = 8000;
    return !ec;
  }

  void Run(Clock::time_point t0) {
    t0_ = t0;
    Read();
    Tick(0);
    guard_.expires_after(std::chrono::minutes(5));
    guard_.async_wait([this](const ErrorCode& ec) {
      if (ec) return;
      if (out_.r.error.empty()) out_.r.error = "no close within 5 minutes";
      ErrorCode ignored;
      ws_.next_layer().close(ignored);
    });
    ioc_.run();
  }

 private:
  void Tick(size_t k) {
    if (k >= plan_.pieces.size()) return;
    ticker_.expires_at(t0_ + static_cast<int64_t>(k) * settings_.tick);
    ticker_.async_wait([this, k](const ErrorCode& ec) {
      if (ec || done_) return;
      if (k == plan_.clause_piece) out_.r.clause_sent = Clock::now();
      Send(json{{"type", "text"}, {"text", plan_.pieces[k]}}.dump());
      if (k + 1 == plan_.pieces.size()) return Send(json{{"type", "end"}}.dump());
      Tick(k + 1);
    });
  }

  void Send(std::string message) {
    if (!done_) writer_.Send(std::move(message));
  }

  // The platform plays a frame that came at `now`.
  void Play(Clock::time_point now) {
    if (out_.frames == 1) {
      played_until_ = now;
      if (out_.clears) {
        clear_timer_.expires_at(now + phone_.clear_after);
        clear_timer_.async_wait([this](const ErrorCode& ec) {
          if (ec || done_ || out_.r.got_end) return;
          out_.clear_sent = Clock::now();
          cleared_ = true;
          Send(json{{"event", "clear"}}.dump());
        });
      }
    }
    played_until_ = std::max(played_until_, now) + kFrame;
  }

  // Echoes a mark once the frames before it have played.
  void Echo(const std::string& name) {
    auto timer = std::make_shared<asio::steady_timer>(ioc_, played_until_);
    timer->async_wait([this, timer, name](const ErrorCode& ec) {
      if (ec || done_ || cleared_) return;
      ++out_.echoes;
      Send(json{{"event", "mark"}, {"mark", {{"name", name}}}}.dump());
    });
    echo_timers_.push_back(timer);
  }

  void Read() {
    ws_.async_read(buffer_, [this](const ErrorCode& ec, size_t) {
      const Clock::time_point now = Clock::now();
      if (ec) {
        if (ec != websocket::error::closed && out_.r.error.empty()) out_.r.error = "reading: " + ec.message();
        if (!out_.r.got_end && out_.r.error.empty()) out_.r.error = "closed without an end";
        return Finish();
      }
      const json message = json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false);
      buffer_.clear();
      const std::string event = message.is_object() ? message.value("event", "") : "";
      const std::string type = message.is_object() ? message.value("type", "") : "";
      if (event == "media") {
        if (out_.r.got_end) ++out_.media_after_end;
        // 160 bytes in base64.
        out_.odd_frames += message["media"].value("payload", "").size() != 216;
        if (!out_.r.got_audio) {
          out_.r.got_audio = true;
          out_.r.first_audio = now;
        }
        ++out_.frames;
        out_.last_media = now;
        // A clearing session is judged up to its clear.
        if (!cleared_) out_.r.arrivals.emplace_back(now, 0.02);
        out_.r.audio_bytes += 160;
        Play(now);
      } else if (event == "mark") {
        ++out_.marks;
        Echo(message["mark"].value("name", ""));
      } else if (type == "end") {
        out_.r.got_end = true;
        out_.r.end_received = now;
        out_.r.end_audio_seconds = message.value("audio_seconds", 0.0);
        out_.r.spoken_text_end = message.value("spoken_text_end", int64_t{-1});
        out_.sent_text_end = message.value("sent_text_end", int64_t{-1});
      } else if (type == "error" && out_.r.error.empty()) {
        out_.r.error = "error message: " + message.dump();
      }
      Read();
    });
  }

  void Finish() {
    done_ = true;
    ticker_.cancel();
    guard_.cancel();
    clear_timer_.cancel();
    for (auto& timer : echo_timers_) timer->cancel();
  }

  const int port_;
  const Plan& plan_;
  const Settings& settings_;
  const PhoneBenchSettings& phone_;
  PhoneResult& out_;
  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_{ioc_};
  TextWriter writer_{ws_};
  asio::steady_timer ticker_{ioc_};
  asio::steady_timer guard_{ioc_};
  asio::steady_timer clear_timer_{ioc_};
  std::vector<std::shared_ptr<asio::steady_timer>> echo_timers_;
  beast::flat_buffer buffer_;
  Clock::time_point t0_{}, played_until_{};
  bool cleared_ = false;
  bool done_ = false;
};

// The phone stage: for each count of sessions, that many phone sessions at
// once on connections of their own, typing as the realtime stage's do;
// every other one clears after clear_after of playing.
int RunPhoneStage(const std::string& server_binary, int64_t workers, bool keep_log, const Settings& settings,
                  const PhoneBenchSettings& phone) {
  std::vector<std::string> server_args{"-stall_timeout=0", "-max_live_sessions_per_peer=0"};
  if (workers > 0) server_args.push_back("-workers=" + std::to_string(workers));
  if (phone.max_queue >= 0) server_args.push_back("-max_queue=" + std::to_string(phone.max_queue));
  const std::unique_ptr<tts_server::testing_support::ServerProcess> started =
      StartServer(server_binary, server_args, keep_log);
  if (started == nullptr) return 1;
  tts_server::testing_support::ServerProcess& server = *started;
  const size_t worker_count = server.WorkerPids().size();
  std::printf(
      "live_bench, phone stage: %s with %zu synthesis workers, -max_queue %s, %u cores, voice %s (%s)\n"
      "phone sessions (/v1/audio/speech/phone), each on a connection of its own, typing %zu bytes every %lld ms, "
      "then the end; a platform plays each 20 ms frame in real time and echoes each mark once its audio has "
      "played; every other session clears after %lld ms of playing\n",
      server_binary.c_str(), worker_count, phone.max_queue >= 0 ? std::to_string(phone.max_queue).c_str() : "default",
      std::max(1u, std::thread::hardware_concurrency()), settings.voice.c_str(),
      tts_server::testing_support::LoadAverage().c_str(), settings.piece_bytes,
      static_cast<long long>(settings.tick.count()), static_cast<long long>(phone.clear_after.count()));
  std::printf("\n%8s %9s %7s %6s %9s %9s %9s %9s %9s %9s %8s %7s %7s\n", "sessions", "kept", "ran dry", "failed",
              "late max", "first p50", "first p99", "clear p50", "clear p99", "clear max", "after end", "audio s",
              "RTF");
  std::fflush(stdout);
  const int answers = static_cast<int>(std::size(kAnswers));
  for (int count : phone.sessions) {
    const size_t n = static_cast<size_t>(std::max(1, count));
    std::vector<Plan> plans;
    for (size_t i = 0; i < n; ++i) plans.push_back(MakePlan(static_cast<int>(i) % answers, settings, false));
    std::vector<PhoneResult> results(n);
    std::latch ready(static_cast<std::ptrdiff_t>(n));
    std::latch go(1);
    Clock::time_point t0{};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        PhoneBenchSession session(server.http_port(), plans[i], settings, phone, i % 2 == 1, results[i]);
        const bool prepared = session.Prepare();
        ready.count_down();
        go.wait();
        if (prepared) session.Run(t0);
      });
    }
    ready.wait();
    t0 = Clock::now() + std::chrono::milliseconds(20);
    go.count_down();
    for (std::thread& thread : threads) thread.join();
    int kept = 0, ran_dry = 0, failed = 0, after_end = 0, odd = 0;
    double worst_all = 0, audio_s = 0;
    std::vector<double> first_ms, clear_ms;
    std::map<std::string, int> failed_why;
    Clock::time_point last_media = t0;
    for (size_t i = 0; i < n; ++i) {
      const PhoneResult& p = results[i];
      const std::vector<double> late = Lateness(p.r);
      const double worst = late.empty() ? 0 : *std::max_element(late.begin(), late.end());
      worst_all = std::max(worst_all, worst);
      ran_dry += worst > 0;
      audio_s += p.frames * 0.02;
      after_end += p.media_after_end;
      odd += p.odd_frames;
      if (p.frames > 0) last_media = std::max(last_media, p.last_media);
      if (p.r.got_audio && p.r.clause_sent != Clock::time_point{}) first_ms.push_back(p.r.first_audio_ms());
      const bool clear_answered = p.clears && p.clear_sent != Clock::time_point{} && p.r.got_end;
      if (clear_answered) clear_ms.push_back(Ms(p.r.end_received - p.clear_sent));
      const bool ok = p.r.error.empty() && p.r.got_end && p.r.got_audio && p.odd_frames == 0 &&
                      p.media_after_end == 0 && (!p.clears || clear_answered);
      if (!ok) {
        ++failed;
        ++failed_why[!p.r.error.empty()            ? p.r.error.substr(0, 200)
                     : !p.r.got_end                ? "no end message"
                     : !p.r.got_audio              ? "no audio"
                     : p.clears && !clear_answered ? "its audio ended before its clear"
                                                   : "odd frames or media after the end"];
      }
      kept += ok && worst <= phone.late_limit_ms;
      if (settings.verbose) {
        std::printf(
            "  #%zu%s: first %.1f ms, worst lateness %.1f ms, %d frames, %d marks, %d echoed, end "
            "spoken %lld sent %lld%s%s\n",
            i, p.clears ? " (clears)" : "", p.r.got_audio ? p.r.first_audio_ms() : -1.0, worst, p.frames, p.marks,
            p.echoes, static_cast<long long>(p.r.spoken_text_end), static_cast<long long>(p.sent_text_end),
            ok ? "" : ", failed: ", p.r.error.c_str());
      }
    }
    // Wall: the first piece to the last frame received (the ends wait for
    // the playing, which is not the service's work).
    const double wall_s = std::chrono::duration<double>(last_media - t0).count();
    const double rtf = wall_s > 0 ? audio_s / wall_s : 0;
    char kept_text[24];
    std::snprintf(kept_text, sizeof kept_text, "%d/%zu", kept, n);
    std::printf("%8zu %9s %7d %6d %9.1f %9s %9s %9s %9s %9s %8d %7.1f %6.1fx\n", n, kept_text, ran_dry, failed,
                worst_all, Figure(first_ms, 0.5).c_str(), Figure(first_ms, 0.99).c_str(), Figure(clear_ms, 0.5).c_str(),
                Figure(clear_ms, 0.99).c_str(), Figure(clear_ms, 1.0).c_str(), after_end, audio_s, rtf);
    for (const auto& [why, k] : failed_why) std::printf("%8s failed %d: %s\n", "", k, why.c_str());
    std::fflush(stdout);
  }
  std::printf(
      "(kept: sessions that ended well with no frame more than %.0f ms after it was due (a clearing session "
      "judged up to its clear); first: the piece completing the first clause sent -> the first frame, ms; "
      "clear: the clear sent -> the end received, ms (target <= 20); after end: media messages after an end, "
      "must be 0; audio: the seconds of frames received; RTF: audio over the first piece sent to the last "
      "frame received)\n(%s at the end)\n\n",
      phone.late_limit_ms, tts_server::testing_support::LoadAverage().c_str());
  if (keep_log) std::printf("the service's log: %s\n", server.log_path().c_str());
  std::fflush(stdout);
  return 0;
}

// ---- idle sessions ----

// What one idle session went through, as its client saw it.
struct IdleOutcome {
  Clock::time_point opened{};  // its start sent; {} until then
  Clock::time_point ended{};   // {} while it is open
  std::string why;             // how it ended: a status, an error message, a close
};

// The outcomes of one door's idle sessions, written by the thread that
// drives them and read by the main thread.
class IdleLedger {
 public:
  explicit IdleLedger(size_t sessions) : outcomes_(sessions) {}
  void Opened(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    outcomes_[i].opened = Clock::now();
  }
  // The first end counts.
  void Ended(size_t i, std::string why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (outcomes_[i].ended != Clock::time_point{}) return;
    outcomes_[i].ended = Clock::now();
    outcomes_[i].why = std::move(why);
  }
  std::vector<IdleOutcome> Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return outcomes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<IdleOutcome> outcomes_;
};

// Live calls that send their start and then nothing, their read left
// waiting, until Close: `sessions` of them, `per_channel` on each
// connection of their own, driven by one completion queue on one thread.
class IdleGrpcSessions {
 public:
  IdleGrpcSessions(const std::string& target, size_t sessions, size_t per_channel, const std::string& voice,
                   IdleLedger& ledger)
      : ledger_(ledger) {
    for (size_t i = 0; i < sessions; ++i) {
      if (i % per_channel == 0) {
        stubs_.push_back(live::LiveSpeech::NewStub(ConnectedChannel(target)));
      }
      auto call = std::make_unique<Call>();
      call->index = i;
      call->start.mutable_start()->set_voice_model(voice);
      call->start.mutable_start()->set_speaking_rate(1.0f);
      call->stream = stubs_.back()->PrepareAsyncSpeak(&call->ctx, &cq_);
      calls_.push_back(std::move(call));
    }
    thread_ = std::thread([this] { Drive(); });
    for (const std::unique_ptr<Call>& call : calls_) call->stream->StartCall(call.get());
  }
  ~IdleGrpcSessions() { Close(); }

  size_t channels() const { return stubs_.size(); }
  // Replies received: an idle session should get none.
  uint64_t replies() const { return replies_; }

  // Cancels every call and waits for their ends (10 s at most).
  void Close() {
    if (!thread_.joinable()) return;
    for (const std::unique_ptr<Call>& call : calls_) call->ctx.TryCancel();
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
    while (done_ < calls_.size() && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A call still going is left as it is: nothing more may go on a queue
    // that is shut down.
    shut_down_ = true;
    cq_.Shutdown();
    thread_.join();
  }

 private:
  enum class Step { kStarting, kSendingStart, kOpen, kFinishing, kDone };
  struct Call {
    size_t index = 0;
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<live::LiveRequest, live::LiveReply>> stream;
    live::LiveRequest start;
    live::LiveReply reply;
    grpc::Status status;
    Step step = Step::kStarting;
  };

  // One operation of a call is pending at a time: the call is its tag.
  void Drive() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
      Call& call = *static_cast<Call*>(tag);
      if (shut_down_) continue;
      switch (call.step) {
        case Step::kStarting:
          if (!ok) {
            Finish(call);
          } else {
            call.step = Step::kSendingStart;
            call.stream->Write(call.start, &call);
          }
          break;
        case Step::kSendingStart:
          if (!ok) {
            Finish(call);
          } else {
            ledger_.Opened(call.index);
            call.step = Step::kOpen;
            call.stream->Read(&call.reply, &call);
          }
          break;
        case Step::kOpen:
          if (!ok) {
            Finish(call);
          } else {
            ++replies_;
            call.stream->Read(&call.reply, &call);
          }
          break;
        case Step::kFinishing:
          call.step = Step::kDone;
          ledger_.Ended(call.index,
                        "status " + std::to_string(call.status.error_code()) + ": " + call.status.error_message());
          ++done_;
          break;
        case Step::kDone:
          break;
      }
    }
  }

  void Finish(Call& call) {
    call.step = Step::kFinishing;
    call.stream->Finish(&call.status, &call);
  }

  IdleLedger& ledger_;
  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<live::LiveSpeech::Stub>> stubs_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::atomic<size_t> done_{0};
  std::atomic<uint64_t> replies_{0};
  std::atomic<bool> shut_down_{false};
  std::thread thread_;
};

// WebSocket live sessions that send their start and then nothing, their
// read left waiting, until Close: `sessions` of them, each on a connection
// of its own, on one io_context run by one thread. A few are opened at a
// time, so that the server's listen queue never overflows.
class IdleWsSessions {
 public:
  IdleWsSessions(int port, size_t sessions, const std::string& voice, IdleLedger& ledger)
      : endpoint_(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
        start_(json{{"type", "start"}, {"voice", voice}, {"speed", 1.0}, {"response_format", "pcm"}}.dump()),
        ledger_(ledger) {
    for (size_t i = 0; i < sessions; ++i) sessions_.push_back(std::make_unique<Session>(ioc_, i));
    asio::post(ioc_, [this] {
      for (size_t k = 0; k < kOpening; ++k) OpenNext();
    });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~IdleWsSessions() { Close(); }

  // Binary messages received: an idle session should get none.
  uint64_t replies() const { return replies_; }

  // Closes every connection (no close handshake) and stops the thread.
  void Close() {
    if (!thread_.joinable()) return;
    asio::post(ioc_, [this] {
      closing_ = true;
      for (const std::unique_ptr<Session>& s : sessions_) {
        ErrorCode ignored;
        s->ws.next_layer().close(ignored);
      }
    });
    work_.reset();
    thread_.join();
  }

 private:
  static constexpr size_t kOpening = 16;

  struct Session {
    Session(asio::io_context& ioc, size_t i) : index(i), ws(ioc) {}
    size_t index;
    websocket::stream<asio::ip::tcp::socket> ws;
    websocket::response_type upgrade;
    beast::flat_buffer buffer;
    std::string error;  // the server's error message, when it sent one
  };

  void OpenNext() {
    if (closing_ || next_ >= sessions_.size()) return;
    Session& s = *sessions_[next_++];
    s.ws.next_layer().async_connect(endpoint_, [this, &s](const ErrorCode& ec) {
      if (ec) return Failed(s, "connecting: " + ec.message());
      ErrorCode ignored;
      s.ws.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
      s.ws.async_handshake(s.upgrade, "127.0.0.1", "/v1/audio/speech/live", [this, &s](const ErrorCode& ec) {
        if (ec) {
          return Failed(s,
                        s.upgrade.result_int() != 0
                            ? "upgrade refused: HTTP " + std::to_string(s.upgrade.result_int()) + " " + s.upgrade.body()
                            : "upgrade: " + ec.message());
        }
        s.ws.text(true);
        s.ws.async_write(asio::buffer(start_), [this, &s](const ErrorCode& ec, size_t) {
          if (ec) return Failed(s, "sending the start: " + ec.message());
          ledger_.Opened(s.index);
          OpenNext();
          Read(s);
        });
      });
    });
  }

  void Failed(Session& s, std::string why) {
    ledger_.Ended(s.index, std::move(why));
    ErrorCode ignored;
    s.ws.next_layer().close(ignored);
    OpenNext();
  }

  void Read(Session& s) {
    s.ws.async_read(s.buffer, [this, &s](const ErrorCode& ec, size_t) {
      if (ec) {
        ledger_.Ended(s.index, !s.error.empty() ? s.error
                               : ec == websocket::error::closed
                                   ? "closed by the server (" + std::to_string(s.ws.reason().code) + " " +
                                         std::string(s.ws.reason().reason.c_str()) + ")"
                                   : "reading: " + ec.message());
        return;
      }
      if (s.ws.got_binary()) {
        ++replies_;
      } else {
        const json message = json::parse(beast::buffers_to_string(s.buffer.data()), nullptr, false);
        if (message.is_object() && message.value("type", "") == "error") {
          const json error = message.value("error", json::object());
          s.error = "error " + std::to_string(message.value("status", 0)) + ": " +
                    (error.is_object() ? error.value("message", "") : std::string());
        }
      }
      s.buffer.clear();
      Read(s);
    });
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  const asio::ip::tcp::endpoint endpoint_;
  const std::string start_;
  IdleLedger& ledger_;
  std::vector<std::unique_ptr<Session>> sessions_;
  size_t next_ = 0;       // the next session to open; on the io thread
  bool closing_ = false;  // on the io thread
  std::atomic<uint64_t> replies_{0};
  std::thread thread_;
};

// Waits until every session of `ledger` has opened or ended, `limit` at
// most; whether they all did.
bool WaitForOpenings(const IdleLedger& ledger, std::chrono::seconds limit) {
  const Clock::time_point give_up = Clock::now() + limit;
  while (true) {
    bool settled = true;
    for (const IdleOutcome& o : ledger.Snapshot()) {
      settled = settled && (o.opened != Clock::time_point{} || o.ended != Clock::time_point{});
    }
    if (settled) return true;
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One door's idle sessions over a measuring window [from, to].
struct IdleCount {
  size_t asked = 0;
  size_t open = 0;      // open from `from` to `to`
  size_t never = 0;     // refused (ended before `from`), or still opening then
  size_t ended_in = 0;  // open at `from`, ended by `to`
  std::map<std::string, size_t> refused_why, ended_why;
};

IdleCount CountIdle(const IdleLedger& ledger, Clock::time_point from, Clock::time_point to) {
  IdleCount count;
  for (const IdleOutcome& o : ledger.Snapshot()) {
    ++count.asked;
    const bool ended = o.ended != Clock::time_point{};
    if (o.opened == Clock::time_point{} || o.opened > from || (ended && o.ended <= from)) {
      ++count.never;
      ++count.refused_why[ended ? o.why : "still opening when the window began"];
    } else if (ended && o.ended <= to) {
      ++count.ended_in;
      ++count.ended_why[o.why];
    } else {
      ++count.open;
    }
  }
  return count;
}

// The server process (its threads and resident memory, from /proc; Linux).
struct ProcessState {
  int threads = 0;
  double rss_mib = 0;
};

ProcessState ReadProcessState(pid_t pid) {
  const std::string process = std::to_string(pid);
  return ProcessState{.threads = static_cast<int>(tts_server::testing_support::ThreadCount(process)),
                      .rss_mib = static_cast<double>(tts_server::testing_support::RssKib(process)) / 1024};
}

// A measuring window: the CPU the server process alone, this bench and
// the whole machine used over it, in percent of one core; the server's
// threads and memory at its end.
struct WindowFigures {
  double server_cpu = 0, bench_cpu = 0, machine_cpu = 0, wall_s = 0;
  ProcessState state;
};

WindowFigures MeasureWindow(pid_t server, std::chrono::milliseconds window) {
  const double server_cpu = tts_server::testing_support::CpuMs(server), bench_cpu = SelfCpuMs(),
               busy = tts_server::testing_support::MachineBusyMs();
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(window);
  const double wall_ms = Ms(Clock::now() - start);
  WindowFigures f;
  f.server_cpu = 100 * (tts_server::testing_support::CpuMs(server) - server_cpu) / wall_ms;
  f.bench_cpu = 100 * (SelfCpuMs() - bench_cpu) / wall_ms;
  f.machine_cpu = 100 * (tts_server::testing_support::MachineBusyMs() - busy) / wall_ms;
  f.wall_s = wall_ms / 1000;
  f.state = ReadProcessState(server);
  return f;
}

// GenerateTTS of one short sentence, `calls` times one after the other: the
// latency of each in ms, or an error.
std::vector<double> ShortCalls(speech::TTSService::Stub& stub, const std::string& voice, int calls,
                               std::string& error) {
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    speech::GenerateTTSRequest request;
    request.set_input_text(bench::kSentences[0]);
    request.set_voice_model(voice);
    request.set_speaking_rate(1.0f);
    speech::GenerateTTSResponse response;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const Clock::time_point start = Clock::now();
    const grpc::Status status = stub.GenerateTTS(&ctx, request, &response);
    const Clock::time_point end = Clock::now();
    if (!status.ok() || response.audio_content().empty()) {
      error =
          status.ok() ? "no audio" : "status " + std::to_string(status.error_code()) + ": " + status.error_message();
      return {};
    }
    ms.push_back(Ms(end - start));
  }
  return ms;
}

struct IdleSettings {
  std::string server_binary;
  std::string voice;
  size_t sessions = 500;  // per door
  size_t per_channel = 32;
  std::chrono::milliseconds window{5000};
  int64_t workers = 0;
  bool keep_log = false;
};

// "12.3, 14.0, 11.8"
std::string Joined(const std::vector<double>& v) {
  std::string out;
  char text[32];
  for (double x : v) {
    std::snprintf(text, sizeof text, "%s%.1f", out.empty() ? "" : ", ", x);
    out += text;
  }
  return out;
}

// The idle stage: what open live sessions that send nothing cost the
// server process. On a server of its own, whose limits on live sessions
// per connection and per address, and on HTTP connections per address,
// are off, and whose live_idle_timeout outlasts the stage.
int RunIdleStage(const IdleSettings& settings) {
  constexpr int kShortCalls = 3;
  const double window_s = std::chrono::duration<double>(settings.window).count();
  std::vector<std::string> server_args{"-max_live_sessions_per_connection=0", "-max_live_sessions_per_peer=0",
                                       "-http_max_connections_per_client=0",
                                       "-live_idle_timeout=" + std::to_string(static_cast<int>(120 + 4 * window_s))};
  if (settings.workers > 0) server_args.push_back("-workers=" + std::to_string(settings.workers));
  server_args.insert(server_args.begin(), "-listen=127.0.0.1:0");
  tts_server::testing_support::ServerProcess server(settings.server_binary, server_args);
  if (!server.ok() || server.http_port() == 0) {
    std::fprintf(stderr, "live_bench: tts_server did not start (log: %s)\n", server.log_path().c_str());
    server.Keep();
    return 1;
  }
  if (settings.keep_log) server.Keep();
  const size_t workers = server.WorkerPids().size();
  std::printf(
      "live_bench, idle stage: %s (pid %d) with %zu synthesis workers, %u cores (%s)\n"
      "%zu gRPC live sessions (%zu on each connection) and %zu WebSocket ones, each sending its start "
      "(voice %s) and then nothing; %.1f s windows\n",
      settings.server_binary.c_str(), static_cast<int>(server.pid()), workers,
      std::max(1u, std::thread::hardware_concurrency()), tts_server::testing_support::LoadAverage().c_str(),
      settings.sessions, settings.per_channel, settings.sessions, settings.voice.c_str(), window_s);
  std::fflush(stdout);

  // The short calls' connection, connected and the voice loaded before
  // the first window.
  auto channel = ConnectedChannel(server.Target());
  auto stub = speech::TTSService::NewStub(channel);
  std::string error;
  if (ShortCalls(*stub, settings.voice, 1, error).empty()) {
    std::fprintf(stderr, "live_bench: the warm-up call failed: %s\n", error.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const WindowFigures before = MeasureWindow(server.pid(), settings.window);
  const std::vector<double> calls_before = ShortCalls(*stub, settings.voice, kShortCalls, error);

  IdleLedger grpc_ledger(settings.sessions), ws_ledger(settings.sessions);
  const Clock::time_point opening = Clock::now();
  IdleGrpcSessions grpc_sessions(server.Target(), settings.sessions, std::max<size_t>(1, settings.per_channel),
                                 settings.voice, grpc_ledger);
  const bool grpc_settled = WaitForOpenings(grpc_ledger, std::chrono::seconds(30));
  IdleWsSessions ws_sessions(server.http_port(), settings.sessions, settings.voice, ws_ledger);
  const bool ws_settled = WaitForOpenings(ws_ledger, std::chrono::seconds(30));
  const double opening_s = std::chrono::duration<double>(Clock::now() - opening).count();
  if (!grpc_settled || !ws_settled) std::fprintf(stderr, "live_bench: some sessions were still opening after 30 s\n");
  // Refusals that come after the start was sent arrive meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const Clock::time_point window_start = Clock::now();
  const WindowFigures with = MeasureWindow(server.pid(), settings.window);
  const Clock::time_point window_end = Clock::now();
  const IdleCount grpc_count = CountIdle(grpc_ledger, window_start, window_end);
  const IdleCount ws_count = CountIdle(ws_ledger, window_start, window_end);
  const std::vector<double> calls_with =
      error.empty() ? ShortCalls(*stub, settings.voice, kShortCalls, error) : std::vector<double>{};
  const uint64_t replies = grpc_sessions.replies() + ws_sessions.replies();
  grpc_sessions.Close();
  ws_sessions.Close();

  const size_t open = grpc_count.open + ws_count.open;
  auto per_session = [open](double delta, double scale, const char* unit) {
    if (open == 0) return std::string("-");
    char text[48];
    std::snprintf(text, sizeof text, "%.2f%s", delta * scale / static_cast<double>(open), unit);
    return std::string(text);
  };
  std::printf("\n%-34s %10s %14s %10s %13s\n", "the server process", "before", "idle sessions", "delta", "per session");
  std::printf("%-34s %10.2f %14.2f %+10.2f %13s\n", "CPU (% of one core)", before.server_cpu, with.server_cpu,
              with.server_cpu - before.server_cpu, per_session(with.server_cpu - before.server_cpu, 1, " %").c_str());
  std::printf("%-34s %10d %14d %+10d %13s\n", "threads", before.state.threads, with.state.threads,
              with.state.threads - before.state.threads,
              per_session(with.state.threads - before.state.threads, 1, "").c_str());
  std::printf("%-34s %10.1f %14.1f %+10.1f %13s\n", "RSS (MiB)", before.state.rss_mib, with.state.rss_mib,
              with.state.rss_mib - before.state.rss_mib,
              per_session(with.state.rss_mib - before.state.rss_mib, 1024, " KiB").c_str());
  if (!calls_before.empty() && !calls_with.empty()) {
    const double b = bench::Median(calls_before), w = bench::Median(calls_with);
    std::printf("%-34s %10.1f %14.1f %+10.1f\n", "short call (ms, median)", b, w, w - b);
  } else {
    std::printf("%-34s failed: %s\n", "short call", error.c_str());
  }
  std::printf("%-34s %10.2f %14.2f\n", "this bench's CPU (% of one core)", before.bench_cpu, with.bench_cpu);
  std::printf("%-34s %10.2f %14.2f\n", "every process's CPU (% of one core)", before.machine_cpu, with.machine_cpu);
  std::printf(
      "(CPU: the server process's user and system time over a %.1f s window, workers not included; threads "
      "and RSS at the window's end; short call: GenerateTTS of \"%s\" on a connection of its own, %d calls "
      "after each window: %s ms before, %s ms with the idle sessions; every process: the machine's busy time "
      "(/proc/stat), which shows other work, counted at the scheduler's tick, so that it can read below the "
      "server's own figure when its threads run in short bursts)\n\n",
      window_s, bench::kSentences[0], kShortCalls, Joined(calls_before).c_str(), Joined(calls_with).c_str());

  std::printf("sessions opened in %.1f s; during the second window:\n", opening_s);
  auto print_door = [](const char* name, const IdleCount& count, const std::string& note) {
    std::printf("  %-9s %zu of %zu open, %zu refused or never open, %zu ended during the window%s\n", name, count.open,
                count.asked, count.never, count.ended_in, note.c_str());
    for (const auto& [why, n] : count.refused_why) std::printf("    not open %zu: %s\n", n, why.c_str());
    for (const auto& [why, n] : count.ended_why) std::printf("    ended %zu: %s\n", n, why.c_str());
  };
  print_door("gRPC", grpc_count,
             " (on " + std::to_string(grpc_sessions.channels()) +
                 (grpc_sessions.channels() == 1 ? " connection)" : " connections)"));
  print_door("WebSocket", ws_count, "");
  if (replies > 0) std::printf("  %llu messages came to the idle sessions\n", static_cast<unsigned long long>(replies));
  std::printf("(%s at the end)\n", tts_server::testing_support::LoadAverage().c_str());
  if (settings.keep_log) std::printf("the service's log: %s\n", server.log_path().c_str());
  std::printf("\n");
  std::fflush(stdout);
  return calls_before.empty() || calls_with.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  int64_t rounds = 5, piece = 30, tick_ms = 50, cancel_after = 400, stagger_ms = 0, workers = 0;
  std::string sessions_list = "1,8", transports_list = "grpc,ws", stages = "idle,typing",
              server_binary = TTS_SERVER_BINARY;
  int64_t idle_sessions = 500, idle_per_channel = 32;
  double idle_window_s = 5;
  std::string realtime_sessions = "8,16,24,32,48", realtime_transport = "grpc";
  int64_t realtime_bytes = 560, realtime_piece = 24, realtime_tick_ms = 120, realtime_rounds = 1;
  double realtime_late_ms = 150;
  int64_t realtime_max_queue = -1;
  std::string phone_sessions = "8,32";
  int64_t phone_clear_after_ms = 3000;
  bool keep_log = false, explain = false;
  tts::FlagSet flags("live_bench");
  flags.AddString(
      "stage",
      "the stages to run, comma-separated: idle (open idle sessions' cost), realtime (how many "
      "sessions are kept in real time), phone (the phone socket with a simulated platform), typing (the rest)",
      "idle,typing", &stages);
  flags.AddString("server", "the tts_server to run (its synthesis worker beside it)", TTS_SERVER_BINARY,
                  &server_binary);
  flags.AddInt("rounds", "rounds per configuration; each runs the full and the cancelling sessions", 5, &rounds);
  flags.AddString("voice", "the voice model", "bm_george", &settings.voice);
  flags.AddString("sessions", "sessions at once, a comma-separated list", "1,8", &sessions_list);
  flags.AddString("transports", "grpc, ws or both, comma-separated", "grpc,ws", &transports_list);
  flags.AddInt("piece", "bytes per text piece", 30, &piece);
  flags.AddInt("tick_ms", "milliseconds between pieces", 50, &tick_ms);
  flags.AddInt("cancel_after", "bytes a cancelling session sends before its cancel", 400, &cancel_after);
  flags.AddInt("stagger_ms", "session i starts i times this much after the first", 0, &stagger_ms);
  flags.AddInt("workers", "the service's -workers (0: its default, one per core)", 0, &workers);
  flags.AddBool("keep_log", "keep the service's directory and log, and print where", false, &keep_log);
  flags.AddBool("verbose", "print every session's figures", false, &settings.verbose);
  flags.AddBool("explain",
                "print the longest first-audio and cancel waits of each configuration, with the audio "
                "the other sessions received meanwhile",
                false, &explain);
  flags.AddInt("idle_sessions", "idle stage: live sessions opened on each door, gRPC and WebSocket", 500,
               &idle_sessions);
  flags.AddInt("idle_per_channel",
               "idle stage: gRPC sessions on each connection (more than the server's -max_concurrent_streams, 32 "
               "by default, would wait in this client)",
               32, &idle_per_channel);
  flags.AddFloat("idle_window_s", "idle stage: seconds of each measuring window", 5, &idle_window_s);
  flags.AddString("realtime_sessions", "realtime stage: sessions at once, a comma-separated list", "8,16,24,32,48",
                  &realtime_sessions);
  flags.AddString("realtime_transport", "realtime stage: grpc or ws", "grpc", &realtime_transport);
  flags.AddInt("realtime_bytes", "realtime stage: each answer cut at its last space within this many bytes", 560,
               &realtime_bytes);
  flags.AddInt("realtime_piece", "realtime stage: bytes per text piece", 24, &realtime_piece);
  flags.AddInt("realtime_tick_ms", "realtime stage: milliseconds between pieces", 120, &realtime_tick_ms);
  flags.AddFloat("realtime_late_ms",
                 "realtime stage: a session is kept in real time when none of its audio is later than this", 150,
                 &realtime_late_ms);
  flags.AddInt("realtime_rounds", "realtime stage: rounds of each count of sessions", 1, &realtime_rounds);
  flags.AddInt("realtime_max_queue",
               "realtime stage: the server's -max_queue, calls waiting beyond one per worker (below 0: its default)",
               -1, &realtime_max_queue);
  flags.AddString("phone_sessions", "phone stage: sessions at once, a comma-separated list", "8,32", &phone_sessions);
  flags.AddInt("phone_clear_after_ms", "phone stage: a clearing session clears after this much of its audio played",
               3000, &phone_clear_after_ms);
  const std::vector<std::string> args(argv + 1, argv + argc);
  tts::ParseOutcome parsed = flags.Parse(args);
  if (!parsed.ok()) return tts::WriteEarlyExit(parsed.exit);
  settings.rounds = static_cast<int>(std::max<int64_t>(1, rounds));
  settings.piece_bytes = static_cast<size_t>(std::max<int64_t>(4, piece));
  settings.tick = std::chrono::milliseconds(std::max<int64_t>(1, tick_ms));
  settings.cancel_after = static_cast<size_t>(std::max<int64_t>(1, cancel_after));
  settings.stagger = std::chrono::milliseconds(std::max<int64_t>(0, stagger_ms));
  const std::vector<int> session_counts = ParseList(sessions_list);
  std::vector<Transport> transports;
  if (transports_list.find("grpc") != std::string::npos) transports.push_back(Transport::kGrpc);
  if (transports_list.find("ws") != std::string::npos) transports.push_back(Transport::kWs);
  if (session_counts.empty() || transports.empty()) {
    std::fprintf(stderr, "live_bench: -sessions and -transports name nothing to run\n");
    return 2;
  }
  bool idle_stage = false, realtime_stage = false, typing_stage = false, phone_stage = false;
  {
    std::istringstream in(stages);
    for (std::string stage; std::getline(in, stage, ',');) {
      if (stage == "idle") {
        idle_stage = true;
      } else if (stage == "realtime") {
        realtime_stage = true;
      } else if (stage == "typing") {
        typing_stage = true;
      } else if (stage == "phone") {
        phone_stage = true;
      } else if (!stage.empty()) {
        std::fprintf(stderr, "live_bench: -stage names %s; the stages are idle, realtime, phone and typing\n",
                     stage.c_str());
        return 2;
      }
    }
  }
  RealtimeSettings realtime{
      .sessions = ParseList(realtime_sessions),
      .transport = realtime_transport == "ws" ? Transport::kWs : Transport::kGrpc,
      .rounds = static_cast<int>(std::max<int64_t>(1, realtime_rounds)),
      .late_limit_ms = realtime_late_ms,
      .max_queue = realtime_max_queue,
  };
  if (realtime_stage && (realtime.sessions.empty() || (realtime_transport != "grpc" && realtime_transport != "ws"))) {
    std::fprintf(stderr, "live_bench: -realtime_sessions names nothing, or -realtime_transport is not grpc or ws\n");
    return 2;
  }
  if (!idle_stage && !realtime_stage && !typing_stage && !phone_stage) {
    std::fprintf(stderr, "live_bench: -stage names nothing to run\n");
    return 2;
  }

  // A closed output must fail a write, not end the bench before it has
  // stopped the server it started.
  signal(SIGPIPE, SIG_IGN);
  grpc_init();
  int early_status = 0;
  if (idle_stage) {
    early_status = RunIdleStage(IdleSettings{
        .server_binary = server_binary,
        .voice = settings.voice,
        .sessions = static_cast<size_t>(std::max<int64_t>(0, idle_sessions)),
        .per_channel = static_cast<size_t>(std::max<int64_t>(1, idle_per_channel)),
        .window = std::chrono::milliseconds(static_cast<int64_t>(std::max(0.1, idle_window_s) * 1000)),
        .workers = workers,
        .keep_log = keep_log,
    });
  }
  if (realtime_stage) {
    Settings typed = settings;
    typed.piece_bytes = static_cast<size_t>(std::max<int64_t>(4, realtime_piece));
    typed.tick = std::chrono::milliseconds(std::max<int64_t>(1, realtime_tick_ms));
    typed.answer_bytes = static_cast<size_t>(std::max<int64_t>(0, realtime_bytes));
    typed.stagger = std::chrono::milliseconds(0);
    early_status = std::max(early_status, RunRealtimeStage(server_binary, workers, keep_log, typed, realtime));
  }
  if (phone_stage) {
    // Typed as the realtime stage types.
    Settings typed = settings;
    typed.piece_bytes = static_cast<size_t>(std::max<int64_t>(4, realtime_piece));
    typed.tick = std::chrono::milliseconds(std::max<int64_t>(1, realtime_tick_ms));
    typed.answer_bytes = static_cast<size_t>(std::max<int64_t>(0, realtime_bytes));
    typed.stagger = std::chrono::milliseconds(0);
    const PhoneBenchSettings phone{
        .sessions = ParseList(phone_sessions),
        .clear_after = std::chrono::milliseconds(std::max<int64_t>(0, phone_clear_after_ms)),
        .late_limit_ms = realtime_late_ms,
        .max_queue = realtime_max_queue,
    };
    early_status = std::max(early_status, RunPhoneStage(server_binary, workers, keep_log, typed, phone));
  }
  if (!typing_stage) return early_status;
  const std::string load_at_start = tts_server::testing_support::LoadAverage();
  std::vector<std::string> server_args{"-stall_timeout=0"};
  if (workers > 0) server_args.push_back("-workers=" + std::to_string(workers));
  const std::unique_ptr<tts_server::testing_support::ServerProcess> started =
      StartServer(server_binary, server_args, keep_log);
  if (started == nullptr) return 1;
  tts_server::testing_support::ServerProcess& server = *started;
  const std::vector<pid_t> worker_pids = server.WorkerPids();
  std::vector<pid_t> service_pids = worker_pids;
  service_pids.push_back(server.pid());

  std::printf("live_bench: tts_server with %zu synthesis workers, %u cores, voice %s (%s)\n", worker_pids.size(),
              std::max(1u, std::thread::hardware_concurrency()), settings.voice.c_str(), load_at_start.c_str());
  std::printf(
      "typing %zu bytes every %lld ms; full sessions speak the whole answer, cancelling ones cancel after "
      "%zu bytes; %d rounds of each\n",
      settings.piece_bytes, static_cast<long long>(settings.tick.count()), settings.cancel_after, settings.rounds);
  for (int a = 0; a < static_cast<int>(std::size(kAnswers)); ++a) {
    const Plan plan = MakePlan(a, settings, true);
    std::printf(
        "  answer %d: %zu bytes in %zu pieces; first clause complete with piece %zu (sent at %lld ms, its "
        "last character with piece %zu): \"%s\"; cancel at %lld ms\n",
        a, std::string(kAnswers[a]).size(), plan.pieces.size(), plan.clause_piece,
        static_cast<long long>(plan.clause_piece * settings.tick.count()), plan.clause_last_char_piece,
        plan.clause.c_str(), static_cast<long long>(*plan.cancel_tick * settings.tick.count()));
  }
  std::printf("\n");
  std::fflush(stdout);

  std::vector<Row> rows;
  for (int sessions : session_counts) {
    for (Transport transport : transports) {
      rows.push_back(RunConfiguration(transport, std::max(1, sessions), server, service_pids, settings));
      std::fflush(stdout);
    }
  }

  std::printf("%-9s %8s %7s %9s %9s %7s %10s %10s %9s %9s %7s %6s  %s\n", "transport", "sessions", "samples",
              "first p50", "first p99", "cancels", "cancel p50", "cancel p99", "in flight", "after end", "RTF",
              "failed", "CPU: service bench others  wake late p99 max");
  std::printf("%-9s %8s %7s %9s %9s %7s %10s %10s %9s %9s %7s\n", "target", "8", "", "<= 50", "<= 150", "", "<= 50",
              "<= 50", "", "0 B", "");
  for (const Row& row : rows) {
    const double wall = row.rounds_wall_ms > 0 ? row.rounds_wall_ms : 1;
    std::printf("%-9s %8d %7zu %9s %9s %7zu %10s %10s %7.2f s %7llu B %6.1fx %6d  %11.2f %5.2f %6.2f  %13.1f %5.1f\n",
                Name(row.transport), row.sessions, row.first_ms.size(), Figure(row.first_ms, 0.5).c_str(),
                Figure(row.first_ms, 0.99).c_str(), row.cancel_ms.size(), Figure(row.cancel_ms, 0.5).c_str(),
                Figure(row.cancel_ms, 0.99).c_str(), row.in_flight_max_s,
                static_cast<unsigned long long>(row.after_end_bytes), row.wall_s > 0 ? row.audio_s / row.wall_s : 0.0,
                row.failed, row.service_cpu_ms / wall, row.bench_cpu_ms / wall, row.others_cpu_ms / wall,
                row.wake_late_p99, row.wake_late_max);
  }
  std::printf(
      "(ms. first: the piece completing the first clause sent -> the first audio received, over the full "
      "and the cancelling sessions; cancel: cancel sent -> end received; in flight: the most audio one "
      "session received between the two; after end: audio bytes received after the end message; RTF: "
      "audio seconds of the full sessions over their phases' wall time; CPU: cores busy on average during "
      "the rounds, for the service (server and workers), this bench and every other process; wake late: how "
      "late a 2 ms sleep of this bench woke up during the rounds, a measure of the wait for a core)\n");
  for (const Row& row : rows) {
    if (row.no_audio_before_cancel > 0) {
      std::printf(
          "%s, %d sessions: %d cancelling sessions had no audio before their cancel; their first audio "
          "counts as their end's time\n",
          Name(row.transport), row.sessions, row.no_audio_before_cancel);
    }
  }
  std::printf("\n");

  std::printf("first audio by answer (its first clause), p50 / max ms:\n");
  for (const Row& row : rows) {
    std::printf("  %-9s %d:", Name(row.transport), row.sessions);
    for (size_t a = 0; a < row.first_ms_by_answer.size(); ++a) {
      const std::vector<double>& v = row.first_ms_by_answer[a];
      std::printf("  %zu: %s / %s", a, Figure(v, 0.5).c_str(), Figure(v, 1.0).c_str());
    }
    std::printf("\n");
  }
  std::printf("\n");

  if (explain) {
    std::printf("the longest waits, and the audio the other sessions of the same phase received meanwhile:\n");
    for (const Row& row : rows) {
      for (const Window* w : {&row.worst_first, &row.worst_cancel}) {
        if (w->ms < 0) continue;
        std::printf("  %s, %d sessions: %s %.1f ms: %s\n%s", Name(row.transport), row.sessions,
                    w == &row.worst_first ? "first audio" : "cancel -> end", w->ms, w->what.c_str(), w->others.c_str());
      }
    }
    std::printf("\n");
  }

  bool all_ok = true;
  std::printf("targets:\n");
  for (const Row& row : rows) {
    all_ok = all_ok && row.failed == 0;
    const bool eight = row.sessions >= 8;
    const double p50 = row.first_ms.empty() ? 1e9 : bench::Percentile(row.first_ms, 0.5);
    const double p99 = row.first_ms.empty() ? 1e9 : bench::Percentile(row.first_ms, 0.99);
    const double cancel = row.cancel_ms.empty() ? 1e9 : bench::Percentile(row.cancel_ms, 0.99);
    if (eight) {
      std::printf("  %-9s %d sessions: first audio p50 %.1f ms <= 50: %s; p99 %.1f ms <= 150: %s\n",
                  Name(row.transport), row.sessions, p50, p50 <= 50 ? "yes" : "NO", p99, p99 <= 150 ? "yes" : "NO");
    }
    std::printf("  %-9s %d sessions: cancel -> end p99 %.1f ms <= 50: %s; no audio after the end: %s\n",
                Name(row.transport), row.sessions, cancel, cancel <= 50 ? "yes" : "NO",
                row.after_end_bytes == 0 ? "yes" : "NO");
  }
  std::printf("(%s at the end)\n", tts_server::testing_support::LoadAverage().c_str());
  if (keep_log) std::printf("the service's log: %s\n", server.log_path().c_str());
  return all_ok && early_status == 0 ? 0 : 1;
}
