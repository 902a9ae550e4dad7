/*
 * Drives whole runs against a scripted service on a loopback server and checks what a user would
 * see: the exit status, the log lines and the files left behind. A test installs a script, builds
 * a run through the fixture, lets it finish and then reads the log and both directories. The cases
 * of one test share these, so each has to clear its traces or count them in for the next. Where
 * the interruption must fall in the middle of the call, the run gets a thread of its own, because
 * Run blocks until the call is over.
 */
#include "llm/tts_live/live_run.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "llm/base/wav_file.h"
#include "llm/tts_live/live_channel.h"
#include "llm/tts_live/live_test_support.h"
#include "llm/tts_live/live_wav_writer.h"

namespace tts {
namespace {

using std::chrono::milliseconds;
using tts_live_test::InputPipe;
using tts_live_test::Loopback;
using tts_live_test::Names;
using tts_live_test::ReadFile;
using tts_live_test::ScriptedCall;
using tts_live_test::ScriptedLive;
using tts_live_test::TempDir;
using tts_live_test::WaitFor;

// 1000 samples a second: 4000 bytes of audio make one second.
constexpr int32_t kRate = 1000;

// The explicit size matters: a WAV header contains zero bytes, and a plain C string conversion
// would stop at the first one.
std::string Header(const std::array<uint8_t, kWavHeaderSize>& h) {
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

// `start` and `end` are byte offsets into the text, the end exclusive, and `from` and `to` are
// seconds. In "Hello, world." the word "world" is 7 to 12, without its full stop.
struct TimedAudio {
  std::string word;
  int64_t start, end;
  double from, to;
  std::string audio;  // sent before the word's timing
};

// Speaks `words` once the client has closed its side, then ends.
ScriptedLive::Script SpeakAfterTheText(std::vector<TimedAudio> words, int64_t text_bytes) {
  // Captures by copy, since the script runs long after this function and its arguments are gone.
  return [=](ScriptedCall& call) {
    // True means that the client closed its side, false that it cancelled. Waiting here lets the
    // whole text arrive before the first reply.
    if (!call.RecvUntilEndOrCancel()) return Error::New("no end of text");
    double seconds = 0;
    for (const TimedAudio& w : words) {
      if (Error e = call.Audio(w.audio, kRate)) return e;
      if (Error e = call.Word(w.word, w.start, w.end, w.from, w.to)) return e;
      seconds = w.to;
    }
    return call.End(text_bytes, seconds);
  };
}

class LiveRunTest : public testing::Test {
 protected:
  LiveRunTest() : loop_(service_) {}

  // Runs with `options` (the address filled in) on `text`, written and
  // closed; with `interrupt_first`, interrupted before it starts.
  int RunWith(LiveOptions options, const std::string& text, int output_fd = 1, bool interrupt_first = false) {
    // Nothing reads the input until Run starts, so the text has to fit in the pipe's buffer.
    InputPipe input;
    input.Write(text);
    input.Close();
    auto run = Start(std::move(options), input.read_fd(), output_fd);
    // An interruption this early is only remembered; the session then sends its cancel right after
    // the start message.
    if (interrupt_first) run->Interrupt();
    return run->Run();
  }

  // Builds the run without starting it, so that a caller can interrupt it first or run it on
  // another thread. The descriptors remain the caller's and must stay open until Run returns.
  std::unique_ptr<LiveRun> Start(LiveOptions options, int input_fd, int output_fd = 1,
                                 milliseconds cancel_wait = milliseconds(5000)) {
    options.addr = loop_.Addr();
    Result<std::shared_ptr<grpc::Channel>> channel = DialLive(options.addr);
    EXPECT_TRUE(channel.ok());
    LiveRunIo io;
    io.input_fd = input_fd;
    io.output_fd = output_fd;
    io.temp_dir = tmp_.path();
    io.cancel_wait = cancel_wait;
    return std::make_unique<LiveRun>(std::move(options), *channel, io, log_.logger());
  }

  // The fields not set here keep their defaults, which is where the voice and the rate in the
  // expected log lines come from.
  static LiveOptions Options(std::string output, std::string captions) {
    LiveOptions options;
    options.output = std::move(output);
    options.captions = std::move(captions);
    return options;
  }

  // Declared before loop_, which is built from it: members are destroyed in reverse order, so the
  // loopback goes before the service it uses.
  ScriptedLive service_;
  Loopback loop_;
  TempDir tmp_;  // the temporary directory of the runs
  TempDir out_;  // where named files go
  tts_live_test::KeptLog log_;
};

// The audio goes out byte for byte as the service sent it — to a new file
// in the temporary directory, to a named file replacing the one there, or
// down a pipe — and the captions hold the words as they were sent.
TEST_F(LiveRunTest, WritesTheAudioAsSentAndCaptionsOfTheWords) {
  const std::string text = "Hello, world. This is live.";
  // Together 8000 bytes, or 2 s at 4000 bytes a second; a different letter for each piece shows up
  // any change of order. "is" comes with an empty piece, so its timing arrives ahead of its sound:
  // the 3000 bytes of `d` are the 0.75 s from 1.25 to 2.0.
  const std::string a(2000, 'a'), b(2000, 'b'), c(1000, 'c'), d(3000, 'd');
  service_.SetScript(SpeakAfterTheText({{"Hello", 0, 5, 0, 0.5, a},
                                        {"world", 7, 12, 0.5, 1.0, b},
                                        {"This", 14, 18, 1.0, 1.25, c},
                                        {"is", 19, 21, 1.25, 1.5, ""},
                                        {"live", 22, 26, 1.5, 2.0, d}},
                                       static_cast<int64_t>(text.size())));
  // Five words make two cues, one a sentence, each running from its first word's start to its last
  // word's end. The commas and full stops lie outside every word's range, so they can only come
  // from the text.
  const std::string vtt =
      "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nHello, world.\n\n"
      "00:00:01.000 --> 00:00:02.000\nThis is live.\n\n";
  const std::string srt =
      "1\n00:00:00,000 --> 00:00:01,000\nHello, world.\n\n"
      "2\n00:00:01,000 --> 00:00:02,000\nThis is live.\n\n";
  const std::string audio = a + b + c + d;
  const std::string first_lines[] = {
      "Speaking standard input: voice=\"bm_george\", rate=1.000000", "Receiving audio. Sample rate: 1000",
      "Live speech finished. Text: 27 bytes, audio: 8000 bytes (2.00 s), Sample rate: 1000"};

  {
    SCOPED_TRACE("a new file in the temporary directory, SRT captions");
    const std::string captions = out_.path() + "/talk.srt";
    ASSERT_EQ(RunWith(Options("", captions), text), 0) << testing::PrintToString(log_.Lines());
    // The run picks the name itself, so the file is found by listing. Exactly one entry also shows
    // that no partial file stayed behind.
    const std::vector<std::string> wavs = Names(tmp_.path());
    ASSERT_EQ(wavs.size(), 1u);
    EXPECT_TRUE(std::regex_match(wavs[0], std::regex(R"(tts_output_\d+\.wav)"))) << wavs[0];
    const std::string path = tmp_.path() + "/" + wavs[0];
    EXPECT_EQ(ReadFile(path), Header(WavHeader(8000, kRate)) + audio);
    EXPECT_EQ(ReadFile(captions), srt);
    EXPECT_EQ(log_.Lines(),
              (std::vector<std::string>{first_lines[0], first_lines[1], first_lines[2], "Saved audio to: " + path,
                                        "Saved captions to: " + captions + " (2 cues)"}));
    EXPECT_EQ(service_.LastCall()->Text(), text);
  }
  {
    SCOPED_TRACE("a named file replaced, WebVTT captions");
    const std::string wav = out_.path() + "/talk.wav", captions = out_.path() + "/talk.vtt";
    std::ofstream(wav) << "old";
    ASSERT_EQ(RunWith(Options(wav, captions), text), 0);
    EXPECT_EQ(ReadFile(wav), Header(WavHeader(8000, kRate)) + audio);
    EXPECT_EQ(ReadFile(captions), vtt);
    // talk.srt is from the case before. The list being exact, a leftover partial file would fail
    // it.
    EXPECT_EQ(Names(out_.path()), (std::vector<std::string>{"talk.srt", "talk.vtt", "talk.wav"}));
  }
  {
    SCOPED_TRACE("standard output");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The pipe is read only after the run, so the header and the 8000 bytes must fit in its buffer
    // together.
    ASSERT_EQ(RunWith(Options("-", ""), text, fds[1]), 0);
    // The run does not close the descriptor it writes to. With this end still open, the read loop
    // below would wait for more instead of seeing the end of the stream.
    close(fds[1]);
    std::string got(20000, '\0');
    size_t size = 0;
    for (ssize_t n; (n = read(fds[0], got.data() + size, got.size() - size)) > 0;) size += static_cast<size_t>(n);
    close(fds[0]);
    got.resize(size);
    // A pipe cannot be rewound to fill in the size afterwards, so the stream has a header made
    // without one, unlike the files above.
    EXPECT_EQ(got, Header(StreamingWavHeader(kRate)) + audio);
    // Only the last line is compared, as the log still holds those of the earlier cases.
    EXPECT_EQ(log_.Lines().back(), "Audio written to standard output");
  }
}

// An interrupted run keeps the audio spoken and the captions of the words
// within the service's spoken end; without an end, of the words whose
// audio came.
TEST_F(LiveRunTest, InterruptKeepsWhatWasSpoken) {
  // The counts differ by the full stop: the service's end says 8, which takes in all of "One
  // two.", while without an end the count stops where "two" does, at 7. An empty entry in
  // `spoken_lines` stands for no line.
  struct Case {
    std::string name;
    bool service_ends;
    std::string spoken_lines[2];
  };
  const Case cases[] = {
      {"the service ends", true, {"Spoken: 8 of 20 bytes of text, 0.50 s of audio", ""}},
      {"the service sends no end",
       false,
       {"The service sent no end: counting the words whose audio arrived",
        "Spoken: 7 of 20 bytes of text, 0.50 s of audio"}},
  };
  const std::string text = "One two. Three four.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.SetScript([&](ScriptedCall& call) {
      int64_t got = 0;
      // Counts bytes and not messages, because the input may be split over several reads. The
      // start message has no text and adds 0.
      while (got < static_cast<int64_t>(text.size())) {
        tts_grpc::LiveRequest request;
        if (Error e = call.Recv(request)) return e;
        got += static_cast<int64_t>(request.text().size());
      }
      // 2000 bytes are 0.5 s, which covers "One" and "two" exactly; "Three" starts where the audio
      // stops.
      if (Error e = call.Audio(std::string(2000, 'a'), kRate)) return e;
      if (Error e = call.Word("One", 0, 3, 0, 0.25)) return e;
      if (Error e = call.Word("two", 4, 7, 0.25, 0.5)) return e;
      // Timed, but its audio never went out.
      if (Error e = call.Word("Three", 9, 14, 0.5, 0.8)) return e;
      if (!c.service_ends) {
        // The client has to give up by itself here, once its cancel_wait of 300 ms has passed.
        call.HoldUntilCancelled();
        return Error::Status(StatusCode::kCanceled, "gone");
      }
      if (call.RecvUntilEndOrCancel()) return Error::New("closed, not cancelled");
      if (Error e = call.End(8, 0.5)) return e;
      return Error::Status(StatusCode::kCanceled, "cancelled");
    });
    InputPipe input;  // stays open: the text is not over
    input.Write(text);
    const std::string captions = out_.path() + "/" + c.name + ".vtt";
    auto run = Start(Options("", captions), input.read_fd(), 1, milliseconds(300));
    int status = -1;
    std::thread running([&] { status = run->Run(); });
    // The second log line comes with the first audio, so the interruption cannot arrive before
    // anything was spoken. Timings still on their way are read all the same, since a cancelled
    // call goes on until its end or its time limit.
    ASSERT_TRUE(WaitFor([&] { return log_.Lines().size() >= 2; }));  // the audio is in
    run->Interrupt();
    // The second call must leave no trace: the expected log has the "Interrupted" line once.
    run->Interrupt();
    running.join();

    EXPECT_EQ(status, 1);
    const std::vector<std::string> wavs = Names(tmp_.path());
    ASSERT_EQ(wavs.size(), 1u);
    const std::string path = tmp_.path() + "/" + wavs[0];
    std::vector<std::string> want = {"Speaking standard input: voice=\"bm_george\", rate=1.000000",
                                     "Receiving audio. Sample rate: 1000",
                                     "Interrupted: cancelling the call (Ctrl-C again stops at once)"};
    for (const std::string& line : c.spoken_lines) {
      if (!line.empty()) want.push_back(line);
    }
    want.push_back("Saved audio to: " + path);
    want.push_back("Saved captions to: " + captions + " (1 cue)");
    EXPECT_EQ(log_.Lines(), want);
    EXPECT_EQ(ReadFile(path), Header(WavHeader(2000, kRate)) + std::string(2000, 'a'));
    EXPECT_EQ(ReadFile(captions), "WEBVTT\n\n00:00:00.000 --> 00:00:00.500\nOne two.\n\n");
    // The next case again expects a single file in this directory. The star stands outside the
    // quotes so that the shell expands it.
    std::system(("rm -f '" + tmp_.path() + "'/*").c_str());
    log_.Clear();
  }
}

// A failed run says why in one line and leaves no file: neither a partial
// one nor, when it fails before the call, an empty one; nor does a run
// interrupted before anything was spoken.
TEST_F(LiveRunTest, FailedRunLeavesNoFile) {
  struct Case {
    std::string name;
    ScriptedLive::Script script;
    std::string output;  // "@" stands for out_'s path
    std::string captions;
    std::string want_line;  // a regular expression
    bool output_closed = false;
    bool call_made = true;
    bool interrupt_first = false;
  };
  // Sends one sample of audio before failing, so that the run has received something it must not
  // keep.
  auto boom = [](ScriptedCall& call) {
    if (Error e = call.Audio("abcd", kRate)) return e;
    return Error::Status(StatusCode::kInternal, "boom");
  };
  const Case cases[] = {
      {"service fails after audio", boom, "@/old.wav", "@/old.srt",
       "live speech error: receiving replies: rpc error: code = Internal desc = boom"},
      {"service fails, default file", boom, "", "",
       "live speech error: receiving replies: rpc error: code = Internal desc = boom"},
      {"no audio",
       [](ScriptedCall& call) {
         // The end claims all 4 bytes of "text" as spoken, which leaves the missing audio as the
         // only thing wrong.
         call.RecvUntilEndOrCancel();
         return call.End(4, 0);
       },
       "", "@/x.vtt", "live speech error: received no audio"},
      {"nowhere to write the audio", boom, "@/missing/a.wav", "",
       "live speech error: saving audio: open .*/missing/\\.a\\.wav\\.\\d+\\.part: no such file or directory", false,
       false},
      {"nowhere to write the captions", boom, "", "@/missing/a.srt",
       "live speech error: saving captions: open .*/missing/\\.a\\.srt\\.\\d+\\.part: no such file or directory", false,
       false},
      {"standard output closed",
       [](ScriptedCall& call) {
         if (Error e = call.Audio("abcd", kRate)) return e;
         // Holding the call open makes the failed write the thing that ends it: the error from
         // taking the audio cuts the call off, and that releases this script.
         call.HoldUntilCancelled();
         return Error::Status(StatusCode::kCanceled, "gone");
       },
       "-", "@/y.vtt", "live speech error: saving audio: writing header: write standard output: broken pipe", true},
      {"interrupted before any audio",
       [](ScriptedCall& call) {
         // An interruption is no error, so the last line is a plain notice, yet the exit status is
         // still 1.
         if (call.RecvUntilEndOrCancel()) return Error::New("closed, not cancelled");
         if (Error e = call.End(0, 0)) return e;
         return Error::Status(StatusCode::kCanceled, "cancelled");
       },
       "", "@/z.vtt", "No audio was spoken: no file written", false, true, true},
  };
  signal(SIGPIPE, SIG_IGN);  // the closed pipe must fail the write, not end the test
  std::ofstream(out_.path() + "/old.wav") << "old";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.SetScript(c.script);
    // The service counts calls over the whole test, so each case compares with the count before
    // it. The two unusable places must fail with no call made.
    const int calls_before = service_.Calls();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With the reading end gone before the run starts, the very first write, the header, fails.
    if (c.output_closed) close(fds[0]);
    // An empty name passes through unchanged and so keeps its meaning of a default file or no
    // captions.
    auto at = [&](std::string s) { return s.substr(0, 1) == "@" ? out_.path() + s.substr(1) : s; };
    EXPECT_EQ(RunWith(Options(at(c.output), at(c.captions)), "text", fds[1], c.interrupt_first), 1);
    close(fds[1]);
    if (!c.output_closed) close(fds[0]);
    ASSERT_FALSE(log_.Lines().empty());
    EXPECT_TRUE(std::regex_match(log_.Lines().back(), std::regex(c.want_line))) << log_.Lines().back();
    EXPECT_TRUE(Names(tmp_.path()).empty()) << testing::PrintToString(Names(tmp_.path()));
    EXPECT_EQ(Names(out_.path()), std::vector<std::string>{"old.wav"});
    // The first case names this file as its output, so a run that replaced it before knowing its
    // outcome would show here.
    EXPECT_EQ(ReadFile(out_.path() + "/old.wav"), "old");
    EXPECT_EQ(service_.Calls() - calls_before, c.call_made ? 1 : 0);
    log_.Clear();
  }
}

}  // namespace
}  // namespace tts
