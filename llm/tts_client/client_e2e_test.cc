// Runs the built tts_client against a scripted service on loopback (TCP and a
// unix socket) with a fake afplay on PATH, and checks its log lines, exit
// status, files and the player's arguments.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "llm/tts_client/client_test_support.h"
#include "llm/tts_grpc/tts_service_registration.h"

namespace {

using tts_grpc::GenerateTTSRequest;
using tts_test::Audio;
using tts_test::ClientRunTest;
using tts_test::ReadFile;
using tts_test::RunResult;
using tts_test::Script;
using tts_test::ScriptedService;
using tts_test::Streaming;
using tts_test::U32At;

// One server, listening on both a TCP port and a unix socket, serves the whole suite; a test sets
// the service's script and then runs the client as a separate process. The members are static
// because the suite's set-up and tear-down run without a test object.
class ClientEndToEnd : public ClientRunTest {
 protected:
  static void SetUpTestSuite() {
    // The system limits a unix socket's path to roughly a hundred bytes, so the directory is a
    // short one directly under /tmp.
    char pattern[] = "/tmp/tts_e2e_sock.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    socket_dir_ = new std::string(pattern);
    service_ = new ScriptedService;
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. The number reaches port_ only when the server is
    // started, so it is checked after BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.AddListeningPort("unix:" + *socket_dir_ + "/tts.sock", grpc::InsecureServerCredentials());
    // 64 MiB leaves room for the replies just above 4194304 bytes in the limit tests, so that the
    // refusal comes from the client's side.
    builder.SetMaxSendMessageSize(64 << 20);
    // Both release() calls pass ownership to the static pointers, which TearDownTestSuite deletes.
    // The registered object must live as long as the server that uses it.
    registered_ = tts_grpc::RegisterTTSService(builder, *service_).release();
    server_ = builder.BuildAndStart().release();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
  }

  // Goes in reverse order of use: the server stops before the registered object it calls is
  // deleted, and that object goes before the service it was made from. The socket file is removed
  // first because rmdir takes only an empty directory.
  static void TearDownTestSuite() {
    server_->Shutdown();
    delete server_;
    delete registered_;
    delete service_;
    unlink((*socket_dir_ + "/tts.sock").c_str());
    rmdir(socket_dir_->c_str());
    delete socket_dir_;
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Puts the test server's address in front of the given arguments. Tests that name their own
  // target, or check the command line itself, pass false.
  RunResult RunClient(std::vector<std::string> args, bool with_addr = true) {
    if (with_addr) args.insert(args.begin(), "-addr=" + Addr());
    return Run(std::move(args));
  }

  // The line logged when text, voice and rate are left at the client's defaults; a test that sets
  // any of these writes out its own line.
  static std::string SendingLine() {
    return "Sending request: text=\"Hello: This is a test of the TTS Client\", voice=\"bm_george\", "
           "rate=1.000000";
  }

  static ScriptedService* service_;
  static grpc::Service* registered_;
  static grpc::Server* server_;
  static int port_;
  static std::string* socket_dir_;
};

ScriptedService* ClientEndToEnd::service_ = nullptr;
grpc::Service* ClientEndToEnd::registered_ = nullptr;
grpc::Server* ClientEndToEnd::server_ = nullptr;
int ClientEndToEnd::port_ = 0;
std::string* ClientEndToEnd::socket_dir_ = nullptr;

TEST_F(ClientEndToEnd, StreamingModeWritesWavAndPlaysIt) {
  // No flags are given below, so this covers the defaults: stream the audio, save it, then play
  // it.
  service_->SetScript(Streaming({{24000, Audio(4800, 'a')}, {24000, Audio(4800, 'b')}, {24000, Audio(2400, 'c')}}));
  RunResult r = RunClient({});
  ASSERT_EQ(r.exit_status, 0) << r.raw_stderr;
  const std::vector<std::string> files = WavFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string path = tmp_ + "/" + files[0];
  // The whole log is compared, so an extra line or a different order fails too. The total is 4800
  // + 4800 + 2400 = 12000.
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{
                SendingLine(), "Received chunk: size=4800", "Received chunk: size=4800", "Received chunk: size=2400",
                "Stream finished. Total size: 12000 bytes, Sample rate: 24000", "Playing audio file: " + path}));
  EXPECT_EQ(PlayerArgs(), std::vector<std::string>{path});
  EXPECT_EQ(r.raw_stdout, "player-stdout\n");  // the player shares stdout; the client writes none

  const std::string wav = ReadFile(path);
  ASSERT_EQ(wav.size(), 12044u);
  // Offset 40 holds the size of the audio data, and the audio itself starts at 44.
  EXPECT_EQ(U32At(wav, 40), 12000u);
  EXPECT_EQ(wav.substr(44), Audio(4800, 'a') + Audio(4800, 'b') + Audio(2400, 'c'));

  GenerateTTSRequest sent = service_->LastRequest();
  EXPECT_EQ(sent.input_text(), "Hello: This is a test of the TTS Client");
  EXPECT_EQ(sent.voice_model(), "bm_george");
  EXPECT_EQ(sent.speaking_rate(), 1.0f);
}

TEST_F(ClientEndToEnd, StreamCases) {
  struct Case {
    std::string name;
    Script script;
    std::vector<std::string> args;
    int exit_status;
    std::vector<std::string> lines_after_sending;  // up to the last line
    size_t files;
  };
  const tts::Error boom = tts::Error::Status(tts::StatusCode::kInternal, "boom");
  // Rates are held against the first chunk's: 24000, 22050, 24000 gives one warning, and the
  // summary keeps 24000. An absent rate counts as 0. In the last case the message is 4194300 audio
  // bytes, 5 for that field's tag and length, and 4 for the rate field, so 4194309 in all.
  const Case cases[] = {
      {"rate changes",
       Streaming({{24000, Audio(4)}, {22050, Audio(4)}, {24000, Audio(4)}}),
       {"-play=false"},
       0,
       {"Received chunk: size=4", "Warning: Sample rate changed mid-stream from 24000 to 22050",
        "Received chunk: size=4", "Received chunk: size=4",
        "Stream finished. Total size: 12 bytes, Sample rate: 24000"},
       1},
      {"absent fields",
       Streaming({{std::nullopt, std::nullopt}, {16000, Audio(8)}}),
       {"-play=false"},
       0,
       {"Received chunk: size=0", "Warning: Sample rate changed mid-stream from 0 to 16000", "Received chunk: size=8",
        "Stream finished. Total size: 8 bytes, Sample rate: 0"},
       1},
      {"empty chunk",
       Streaming({{24000, ""}}),
       {"-play=false"},
       0,
       {"Received chunk: size=0", "Stream finished. Total size: 0 bytes, Sample rate: 24000"},
       1},
      {"no chunk", {}, {}, 1, {"streaming error: received no data from stream"}, 0},
      {"error after chunks",
       Streaming({{24000, Audio(4)}, {24000, Audio(4)}}, boom),
       {},
       1,
       {"Received chunk: size=4", "Received chunk: size=4",
        "streaming error: receiving stream: rpc error: code = Internal desc = boom"},
       0},
      {"chunk over the receive limit",
       Streaming({{24000, Audio(4)}, {24000, Audio(4194300)}}),
       {},
       1,
       {"Received chunk: size=4",
        "streaming error: receiving stream: rpc error: code = ResourceExhausted desc = grpc: received "
        "message larger than max (4194309 vs. 4194304)"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is shared by all cases, so files from the previous one would spoil the count.
    ClearTmp();
    service_->SetScript(c.script);
    RunResult r = RunClient(c.args);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.raw_stderr;
    std::vector<std::string> want{SendingLine()};
    want.insert(want.end(), c.lines_after_sending.begin(), c.lines_after_sending.end());
    EXPECT_EQ(r.lines, want);
    // A stream that fails or brings no chunk leaves no file, even when some chunks had already
    // arrived.
    EXPECT_EQ(WavFiles().size(), c.files);
    // The cases that succeed switch playback off, and the others must fail before they get as far
    // as the player.
    EXPECT_TRUE(PlayerArgs().empty());
  }
}

TEST_F(ClientEndToEnd, TwoRunsLeaveTwoFiles) {
  service_->SetScript(Streaming({{24000, Audio(4)}}));
  ASSERT_EQ(RunClient({"-play=false"}).exit_status, 0);
  ASSERT_EQ(RunClient({"-play=false"}).exit_status, 0);
  // The second run must add a file of its own and leave the first one in place.
  EXPECT_EQ(WavFiles().size(), 2u);
}

TEST_F(ClientEndToEnd, BytesMode) {
  Script script;
  script.bytes_reply.set_audio_content(Audio(9600, 'q'));
  script.bytes_reply.set_audio_sample_rate(22050);
  service_->SetScript(script);
  // The text holds a real line break, which the log must show as a backslash and an n so that the
  // request stays on one line. The voice is given but empty.
  RunResult r = RunClient({"-stream=false", "-use_bytes", "-text=hi\nthere", "-voice=", "-rate=0.1"});
  ASSERT_EQ(r.exit_status, 0) << r.raw_stderr;
  ASSERT_EQ(WavFiles().size(), 1u);
  const std::string path = tmp_ + "/" + WavFiles()[0];
  EXPECT_EQ(r.lines, (std::vector<std::string>{"Sending request: text=\"hi\\nthere\", voice=\"\", rate=0.100000",
                                               "TTS bytes received. Sample rate: 22050, Size: 9600 bytes",
                                               "Saved audio to: " + path, "Playing audio file: " + path}));
  const std::string wav = ReadFile(path);
  // Offset 24 is the header's sample rate, which must be the one in the reply.
  EXPECT_EQ(U32At(wav, 24), 22050u);
  EXPECT_EQ(wav.substr(44), Audio(9600, 'q'));
  GenerateTTSRequest sent = service_->LastRequest();
  // An empty voice on the command line is sent as a present, empty field, which the service can
  // tell apart from an absent one.
  EXPECT_TRUE(sent.has_voice_model());
  EXPECT_EQ(sent.voice_model(), "");
  // Exact comparison is right here: both sides must be the float nearest to 0.1.
  EXPECT_EQ(sent.speaking_rate(), 0.1f);
}

TEST_F(ClientEndToEnd, BytesModeReceiveLimit) {
  // A reply whose audio field makes the encoded message exactly 4194304 bytes
  // passes; one byte more fails.
  for (size_t audio : {size_t{4194299}, size_t{4194300}}) {
    Script script;
    script.bytes_reply.set_audio_content(Audio(audio));
    service_->SetScript(script);
    RunResult r = RunClient({"-stream=false", "-use_bytes", "-play=false"});
    if (audio == 4194299) {
      EXPECT_EQ(r.exit_status, 0) << r.raw_stderr;
      EXPECT_EQ(r.lines.at(1), "TTS bytes received. Sample rate: 0, Size: 4194299 bytes");
    } else {
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.lines.back(),
                "could not generate TTS (bytes): rpc error: code = ResourceExhausted desc = grpc: "
                "received message larger than max (4194305 vs. 4194304)");
    }
  }
}

TEST_F(ClientEndToEnd, LocalFileModePlaysTheServicePath) {
  Script script;
  // The file need not exist: the client only passes the path on, and the fake player records its
  // arguments.
  script.local_reply.set_local_tts_file_path("/srv/speech/out.wav");
  service_->SetScript(script);
  RunResult r = RunClient({"-stream=false"});
  ASSERT_EQ(r.exit_status, 0) << r.raw_stderr;
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{SendingLine(), "TTS generated successfully. File path: /srv/speech/out.wav",
                                      "Playing audio file: /srv/speech/out.wav"}));
  EXPECT_EQ(PlayerArgs(), std::vector<std::string>{"/srv/speech/out.wav"});
  // In this mode the client must not write a file of its own.
  EXPECT_TRUE(WavFiles().empty());

  service_->SetScript({});  // no path in the reply: the player gets an empty argument
  r = RunClient({"-stream=false", "-use_bytes=false"});
  ASSERT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.lines.at(1), "TTS generated successfully. File path: ");
  EXPECT_EQ(PlayerArgs().back(), "");
}

TEST_F(ClientEndToEnd, ServiceErrorsInEachMode) {
  const tts::Error bad = tts::Error::Status(tts::StatusCode::kInvalidArgument, "bad voice");
  // One script carries the error for all three calls; the flags of each run decide which of them
  // is made.
  Script script;
  script.bytes_error = bad;
  script.local_error = bad;
  script.stream_error = bad;
  service_->SetScript(script);
  EXPECT_EQ(RunClient({"-stream=false", "-use_bytes"}).lines.back(),
            "could not generate TTS (bytes): rpc error: code = InvalidArgument desc = bad voice");
  EXPECT_EQ(RunClient({"-stream=false"}).lines.back(),
            "could not generate TTS (local file): rpc error: code = InvalidArgument desc = bad voice");
  RunResult r = RunClient({});
  EXPECT_EQ(r.exit_status, 1);
  // The error comes in place of the first chunk, so it is reported as a failure to receive. With
  // no server at all, the text names the call itself instead.
  EXPECT_EQ(r.lines.back(), "streaming error: receiving stream: rpc error: code = InvalidArgument desc = bad voice");
}

TEST_F(ClientEndToEnd, UnixSocketTarget) {
  service_->SetScript(Streaming({{16000, Audio(8)}}));
  RunResult r = RunClient({"-addr=unix://" + *socket_dir_ + "/tts.sock", "-play=false"}, false);
  EXPECT_EQ(r.exit_status, 0) << r.raw_stderr;
  EXPECT_EQ(WavFiles().size(), 1u);
}

TEST_F(ClientEndToEnd, StoppedServiceInEachMode) {
  // A port that was free a moment ago: nothing listens there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind picks a free one, which getsockname then reports. The socket
  // never listens, and closing it gives the port back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  const std::string target = "-addr=127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // A pattern, not plain text: the reason inside the quotes depends on the system, so any
  // non-empty one is accepted.
  const std::string unavailable = R"(rpc error: code = Unavailable desc = connection error: desc = ".+")";
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  };
  // The prefixes become part of a regular expression, so their parentheses are escaped to stand
  // for themselves.
  const Case cases[] = {
      {{target}, "streaming error: calling GenerateTTSStream: "},
      {{target, "-stream=false", "-use_bytes"}, "could not generate TTS \\(bytes\\): "},
      {{target, "-stream=false"}, "could not generate TTS \\(local file\\): "},
  };
  for (const Case& c : cases) {
    RunResult r = RunClient(c.args, false);
    EXPECT_EQ(r.exit_status, 1);
    // The request line and one error line, nothing more. The check also guards the access to
    // lines[1] below.
    ASSERT_EQ(r.lines.size(), 2u) << r.raw_stderr;
    EXPECT_TRUE(std::regex_match(r.lines[1], std::regex(c.prefix + unavailable))) << r.lines[1];
  }
  EXPECT_TRUE(WavFiles().empty());
}

TEST_F(ClientEndToEnd, PlaybackFailuresAreLoggedNotFatal) {
  struct Case {
    std::string name;
    std::optional<std::string> player;  // nullopt: no player on PATH
    std::string line;
  };
  // In the last case the player's shell sends SIGTERM to itself, so it ends by a signal and not
  // with an exit status.
  const Case cases[] = {
      {"missing", std::nullopt, "Failed to play audio: exec: \"afplay\": executable file not found in $PATH"},
      {"failing", "exit 3\n", "Failed to play audio: exit status 3"},
      {"signalled", "kill -TERM $$\n", "Failed to play audio: signal: terminated"},
  };
  service_->SetScript(Streaming({{24000, Audio(4)}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.player) {
      SetPlayer(*c.player);
      // Undoes the override left by the "missing" case, so that the player just set is found
      // again.
      path_override_.reset();
    } else {
      path_override_ = dir_;  // holds no afplay
    }
    RunResult r = RunClient({});
    // The audio was received and saved by then, so a player that is missing or fails does not
    // change the client's exit status.
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.lines.back(), c.line);
  }
}

TEST_F(ClientEndToEnd, PlayWithSeparateValueStillPlays) {
  service_->SetScript(Streaming({{24000, Audio(4)}}));
  // A flag for true or false takes its value only after an equals sign. Here "-play" alone means
  // true, and "false" is a separate argument that does not switch playback off.
  RunResult r = RunClient({"-play", "false"});
  ASSERT_EQ(r.exit_status, 0);
  EXPECT_EQ(PlayerArgs().size(), 1u);
}

TEST_F(ClientEndToEnd, BadTmpdir) {
  service_->SetScript(Streaming({{24000, Audio(4)}}));
  // Gives the client a temporary directory that does not exist, so receiving works and creating
  // the file fails.
  tmpdir_override_ = dir_ + "/missing";
  RunResult r = RunClient({});
  EXPECT_EQ(r.exit_status, 1);
  // The number in the name is random, so the line is matched with a pattern.
  EXPECT_TRUE(std::regex_match(r.lines.back(), std::regex("streaming error: creating temp file: open " + dir_ +
                                                          "/missing/tts_output_\\d+\\.wav: no such file or directory")))
      << r.lines.back();
  r = RunClient({"-stream=false", "-use_bytes"});
  EXPECT_EQ(r.exit_status, 1);
  // rfind with position 0 tests for a prefix; what follows holds the random file name.
  EXPECT_EQ(r.lines.back().rfind("could not save WAV file: creating temp file: open ", 0), 0u);
}

TEST_F(ClientEndToEnd, CommandLineErrorsAndHelp) {
  // An unknown flag exits with 2 and a request for help with 0, and both print the usage text to
  // standard error.
  RunResult r = RunClient({"-x"}, false);
  EXPECT_EQ(r.exit_status, 2);
  // TTS_CLIENT_BINARY must be a string literal, since it is joined to the literals around it.
  EXPECT_EQ(r.raw_stderr.rfind("flag provided but not defined: -x\nUsage of " TTS_CLIENT_BINARY ":\n", 0), 0u);
  r = RunClient({"-h"}, false);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.raw_stderr.rfind("Usage of ", 0), 0u);

  r = RunClient({"-addr="}, false);
  EXPECT_EQ(r.exit_status, 1);
  // This is the only line: an empty address is refused before the client logs or sends a request.
  EXPECT_EQ(r.lines, std::vector<std::string>{"did not connect: invalid target \"\": empty address"});
}

}  // namespace
