/*
 * Checks the session alone, against a scripted service on a loopback server: what it sends and
 * when, how a cancel ends the call, and which error each failure gives. Where a test has to act
 * during the call, Run gets its own thread, and the test waits for an audio reply as the sign that
 * the service has received the text. The summary belongs to that thread until it is joined. The
 * failure cases call Run directly, with the input already closed.
 */
#include "llm/tts_live/live_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "llm/base/connect_probe.h"
#include "llm/tts_live/live_channel.h"
#include "llm/tts_live/live_test_support.h"

namespace tts {
namespace {

using std::chrono::milliseconds;
using tts_live_test::CallRecord;
using tts_live_test::InputPipe;
using tts_live_test::LiveRequest;
using tts_live_test::Loopback;
using tts_live_test::ScriptedCall;
using tts_live_test::ScriptedLive;
using tts_live_test::WaitFor;

// Keeps what the call passes on.
class Kept final : public LiveReplies {
 public:
  // Called on the thread in Run while the test polls AudioPieces from another, hence the lock. The
  // piece is kept even when `audio_error` is set and refuses it; a default Error lets the call go
  // on.
  Error OnAudio(LiveAudio& audio) override {
    std::lock_guard<std::mutex> lock(mu);
    audio_pieces.push_back(audio.audio_content());
    return audio_error;
  }
  void OnWord(const WordTiming& word) override {
    std::lock_guard<std::mutex> lock(mu);
    words.push_back(word.word());
  }
  size_t AudioPieces() {
    std::lock_guard<std::mutex> lock(mu);
    return audio_pieces.size();
  }

  std::mutex mu;
  std::vector<std::string> audio_pieces;
  std::vector<std::string> words;
  Error audio_error;
};

class LiveSessionTest : public testing::Test {
 protected:
  LiveSessionTest() : loop_(service_) {}

  // The rate is sent as a float, and 1.25 has an exact float value, so the test can compare it for
  // equality.
  LiveCallSettings Settings(int input_fd, milliseconds cancel_wait = milliseconds(5000)) {
    LiveCallSettings settings;
    settings.voice = "af_test";
    settings.rate = 1.25;
    settings.input_fd = input_fd;
    settings.cancel_wait = cancel_wait;
    return settings;
  }

  std::shared_ptr<grpc::Channel> Channel() {
    Result<std::shared_ptr<grpc::Channel>> channel = DialLive(loop_.Addr());
    EXPECT_TRUE(channel.ok());
    return *channel;
  }

  ScriptedLive service_;
  Loopback loop_;
};

// Each piece the input gives is sent at once, whole, in order, after
// `start` — also an unfinished line and half a character — and the end of
// the input closes the sending side; replies come through as they are sent.
TEST_F(LiveSessionTest, SendsEachPieceAtOnceWholeAndInOrder) {
  service_.SetScript([](ScriptedCall& call) {
    // Running byte offset of the next piece: "Hel" is 0 to 3, "lo, wor" then 3 to 10.
    int64_t sent = 0;
    for (;;) {
      LiveRequest request;
      Error err = call.Recv(request);
      // The client closing its side is the normal way out; any other error ends the script as a
      // failure.
      if (err.Is(EndOfStream())) break;
      if (err) return err;
      // The start message has no text and gets no answer, so the audio replies match the pieces
      // one to one.
      if (!request.has_text()) continue;
      // Answered before the next piece is written: the pieces are live.
      if (Error e = call.Audio("audio:" + request.text())) return e;
      if (Error e = call.Word(request.text(), sent, sent + static_cast<int64_t>(request.text().size()), 0, 0)) return e;
      sent += static_cast<int64_t>(request.text().size());
    }
    return call.End(sent, 1.5);
  });
  InputPipe input;
  LiveSession session(Channel(), Settings(input.read_fd()));
  Kept kept;
  // A placeholder until the thread assigns the real result; it may be read only after the join.
  Result<LiveSummary> summary = Error::New("not run");
  std::thread run([&] { summary = session.Run(kept); });

  const std::vector<std::string> pieces = {"Hel", "lo, wor", "ld.\n", "caf\xc3", "\xa9 au lait", " "};
  for (size_t i = 0; i < pieces.size(); ++i) {
    input.Write(pieces[i]);
    // Waiting for each answer keeps the pieces apart: two written in a row could be taken by a
    // single read and arrive as one. It also proves that nothing is held back until more text
    // comes.
    ASSERT_TRUE(WaitFor([&] { return kept.AudioPieces() == i + 1; })) << "piece " << i << " not sent at once";
  }
  input.Close();
  run.join();

  ASSERT_TRUE(summary.ok()) << summary.error().text();
  std::string all;
  for (const std::string& p : pieces) all += p;
  EXPECT_EQ(summary->text, all);
  EXPECT_FALSE(summary->interrupted);
  ASSERT_TRUE(summary->end.has_value());
  EXPECT_EQ(summary->end->spoken_text_end(), static_cast<int64_t>(all.size()));
  EXPECT_EQ(kept.words, pieces);

  const std::vector<LiveRequest> requests = service_.LastCall()->Requests();
  // One request for the start and one for each piece, so none was split, merged or dropped.
  // Closing the side is not a request.
  ASSERT_EQ(requests.size(), pieces.size() + 1);
  ASSERT_TRUE(requests[0].has_start());
  EXPECT_EQ(requests[0].start().voice_model(), "af_test");
  EXPECT_EQ(requests[0].start().speaking_rate(), 1.25f);
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(requests[i + 1].text(), pieces[i]);
    EXPECT_EQ(kept.audio_pieces[i], "audio:" + pieces[i]);
  }
  EXPECT_TRUE(service_.LastCall()->ended_by_client);
}

// Cancel sends `cancel` after the text while the input is still open, and
// the call goes on until the service's end comes with status Cancelled.
TEST_F(LiveSessionTest, CancelSendsCancelAndWaitsForTheEnd) {
  service_.SetScript([](ScriptedCall& call) {
    LiveRequest request;
    // Recv returns an error that is false on success, so the loop passes over the start message
    // and stops at the first text or at a failure.
    while (!call.Recv(request) && !request.has_text()) {
    }
    if (Error e = call.Audio("spoken")) return e;
    if (call.RecvUntilEndOrCancel()) return Error::New("closed, not cancelled");
    // Audio after the cancel would be a fault of the service; the end is due.
    std::this_thread::sleep_for(milliseconds(100));
    if (Error e = call.End(3, 0.25)) return e;
    return Error::Status(StatusCode::kCanceled, "cancelled by the client");
  });
  InputPipe input;
  LiveSession session(Channel(), Settings(input.read_fd()));
  Kept kept;
  Result<LiveSummary> summary = Error::New("not run");
  std::thread run([&] { summary = session.Run(kept); });
  input.Write("One two");
  // Cancelling only after the reply makes sure that the text went out first, which fixes the order
  // of the three requests checked below.
  ASSERT_TRUE(WaitFor([&] { return kept.AudioPieces() == 1; }));
  session.Cancel();
  session.Cancel();  // a second changes nothing
  run.join();

  ASSERT_TRUE(summary.ok()) << summary.error().text();
  EXPECT_TRUE(summary->interrupted);
  EXPECT_FALSE(summary->cut_off);
  ASSERT_TRUE(summary->end.has_value());
  // 3 of the 7 bytes were spoken, so the call counts as interrupted although its end arrived
  // properly.
  EXPECT_EQ(summary->end->spoken_text_end(), 3);
  EXPECT_EQ(summary->text, "One two");
  const std::vector<LiveRequest> requests = service_.LastCall()->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[2].has_cancel());
}

// Without an end, a cancelled call is cut off: after the wait when the
// service ignores the cancel; at once when the text was already complete,
// as no cancel can follow a closed side.
TEST_F(LiveSessionTest, CancelCutsOffACallWhoseEndDoesNotCome) {
  struct Case {
    std::string name;
    bool close_input;
    milliseconds cancel_wait;
    milliseconds at_least;
    milliseconds at_most;
  };
  // The second wait is far above the 4 s allowed, so a session that waited it out instead of
  // cutting the call off at once would fail.
  const Case cases[] = {
      {"service ignores the cancel", false, milliseconds(300), milliseconds(300), milliseconds(4000)},
      {"text already complete", true, milliseconds(20000), milliseconds(0), milliseconds(4000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.SetScript([](ScriptedCall& call) {
      LiveRequest request;
      while (!call.Recv(request)) {
        // A cancel carries no text, so this loop reads past it without answering, which is how the
        // service ignores it.
        if (request.has_text() && call.Audio("a")) break;
      }
      call.HoldUntilCancelled();
      return Error::Status(StatusCode::kCanceled, "gone");
    });
    InputPipe input;
    LiveSession session(Channel(), Settings(input.read_fd(), c.cancel_wait));
    Kept kept;
    Result<LiveSummary> summary = Error::New("not run");
    std::thread run([&] { summary = session.Run(kept); });
    input.Write("text");
    ASSERT_TRUE(WaitFor([&] { return kept.AudioPieces() == 1; }));
    if (c.close_input) {
      input.Close();
      // Once the service has seen the close, the session is known to have marked its side closed.
      // A Cancel before that could still go out as a message and would test the other case.
      ASSERT_TRUE(WaitFor([&] { return service_.LastCall()->ended_by_client; }));
    }
    // Taken before Cancel, so the measured time includes the whole wait and cannot fall short of
    // it.
    const auto cancelled_at = std::chrono::steady_clock::now();
    session.Cancel();
    run.join();
    const auto took = std::chrono::steady_clock::now() - cancelled_at;

    ASSERT_TRUE(summary.ok()) << summary.error().text();
    EXPECT_TRUE(summary->interrupted);
    EXPECT_TRUE(summary->cut_off);
    EXPECT_FALSE(summary->end.has_value());
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    // The cut-off may reach the service after Run has returned, so this is polled.
    EXPECT_TRUE(WaitFor([&] { return service_.LastCall()->cancelled.load(); }));
    EXPECT_EQ(service_.LastCall()->cancel_received.load(), !c.close_input);
  }
}

// Each failure says at which step it happened; none hangs.
TEST_F(LiveSessionTest, FailuresNameTheirStep) {
  // `want_prefix` is compared with the start of the error only, as the rest of a connection
  // failure's text depends on the system.
  struct Case {
    std::string name;
    ScriptedLive::Script script;
    std::string want_prefix;
    bool dead_address = false;
    bool input_is_a_directory = false;
    Error audio_error;
  };
  const Case cases[] = {
      {"refused at start",
       [](ScriptedCall& call) {
         LiveRequest request;
         call.Recv(request);
         return Error::Status(StatusCode::kInvalidArgument, "unknown voice \"x\"");
       },
       "calling Speak: rpc error: code = InvalidArgument desc = unknown voice \"x\"", false, false, Error()},
      {"failed after audio",
       [](ScriptedCall& call) {
         if (Error e = call.Audio("a")) return e;
         return Error::Status(StatusCode::kInternal, "boom");
       },
       "receiving replies: rpc error: code = Internal desc = boom", false, false, Error()},
      {"ended without its end",
       [](ScriptedCall& call) {
         call.RecvUntilEndOrCancel();
         return Error();
       },
       "the call ended without its end message", false, false, Error()},
      {"nothing listens", [](ScriptedCall&) { return Error(); }, "calling Speak: rpc error: code = Unavailable", true,
       false, Error()},
      {"unreadable input",
       [](ScriptedCall& call) {
         // The script never ends by itself, so the case finishes only if the failed read cuts the
         // call off.
         call.HoldUntilCancelled();
         return Error::Status(StatusCode::kCanceled, "gone");
       },
       "reading standard input: is a directory", false, true, Error()},
      {"audio not taken",
       [](ScriptedCall& call) {
         if (Error e = call.Audio("a")) return e;
         call.HoldUntilCancelled();
         return Error::Status(StatusCode::kCanceled, "gone");
       },
       "disk full", false, false, Error::New("disk full")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.SetScript(c.script);
    InputPipe input;
    // Opening a directory succeeds but reading it fails, which gives an input error on demand. It
    // is opened for each case and used by one.
    const int directory = open("/", O_RDONLY | O_CLOEXEC);
    // Dialling a port where nothing listens still gives a channel; the failure appears in the call
    // itself, as "calling Speak".
    std::shared_ptr<grpc::Channel> channel =
        c.dead_address ? *DialLive("127.0.0.1:" + std::to_string(tts::FreedPort())) : Channel();
    LiveSession session(channel, Settings(c.input_is_a_directory ? directory : input.read_fd()));
    Kept kept;
    kept.audio_error = c.audio_error;
    // The text ends at once, so no case waits for input.
    input.Close();
    const int calls_before = service_.CallsDone();
    Result<LiveSummary> summary = session.Run(kept);
    close(directory);
    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(summary.error().text().substr(0, c.want_prefix.size()), c.want_prefix) << summary.error().text();
    // The service's side of the call is over too, not left waiting.
    if (!c.dead_address) {
      // The handler may finish slightly after the client, hence the wait. With nothing listening
      // there is no call to count.
      EXPECT_TRUE(WaitFor([&] { return service_.CallsDone() == calls_before + 1; }));
    }
  }
}

}  // namespace
}  // namespace tts
