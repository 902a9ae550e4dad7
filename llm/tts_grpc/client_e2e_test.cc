// Runs the built tts_client against a scripted service on loopback (TCP and a
// unix socket) with a fake afplay on PATH, and checks its log lines, exit
// status, files and the player's arguments.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "llm/tts_grpc/tts_service.h"
#include "llm/tts_grpc/tts_service_registration.h"

namespace {

using tts_grpc::GenerateTTSLocalFileRequest;
using tts_grpc::GenerateTTSLocalFileResponse;
using tts_grpc::GenerateTTSRequest;
using tts_grpc::GenerateTTSResponse;

// One chunk of a scripted stream; absent fields stay unset.
struct Chunk {
  std::optional<int32_t> rate;
  std::optional<std::string> audio;
};

// What the scripted service answers to the next calls.
struct Script {
  // A default Script has no chunks and no errors: the stream then ends at once with success, and
  // the two other calls answer with empty messages.
  std::vector<Chunk> chunks;
  tts::Error stream_error;  // ends the stream after the chunks when set
  GenerateTTSResponse bytes_reply;
  tts::Error bytes_error;
  GenerateTTSLocalFileResponse local_reply;
  tts::Error local_error;
};

Script Streaming(std::vector<Chunk> chunks, tts::Error error = tts::Error()) {
  Script script;
  script.chunks = std::move(chunks);
  script.stream_error = std::move(error);
  return script;
}

// An absent optional skips the setter, so a script can send a chunk with neither field as well as
// one whose audio was set to an empty string.
GenerateTTSResponse Message(const Chunk& c) {
  GenerateTTSResponse m;
  if (c.rate) m.set_audio_sample_rate(*c.rate);
  if (c.audio) m.set_audio_content(*c.audio);
  return m;
}

// Answers from the current script and keeps the last request for the test to inspect. The handlers
// run on other threads than the test, so both members are touched only under mu_.
class ScriptedService final : public tts_grpc::UnimplementedTTSServiceServer {
 public:
  void SetScript(Script script) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(script);
  }
  GenerateTTSRequest LastRequest() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_request_;
  }

  tts::Result<GenerateTTSLocalFileResponse> GenerateTTSLocalFile(
      grpc::ServerContext&, const GenerateTTSLocalFileRequest& request) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The two request types differ, so the fields are carried over through the encoded bytes,
    // where they are matched by number and not by name.
    last_request_.ParseFromString(request.SerializeAsString());
    if (script_.local_error) return script_.local_error;
    return script_.local_reply;
  }

  tts::Result<GenerateTTSResponse> GenerateTTS(grpc::ServerContext&,
                                               const GenerateTTSRequest& request) override {
    std::lock_guard<std::mutex> lock(mu_);
    last_request_ = request;
    if (script_.bytes_error) return script_.bytes_error;
    return script_.bytes_reply;
  }

  tts::Error GenerateTTSStream(const GenerateTTSRequest& request,
                               tts_grpc::TTSService_GenerateTTSStreamServer& stream) override {
    // Works on a copy, so the lock is released before the first Send. Sending can wait for the
    // client, and SetScript or LastRequest would otherwise be held up for as long.
    Script script;
    {
      std::lock_guard<std::mutex> lock(mu_);
      last_request_ = request;
      script = script_;
    }
    for (const Chunk& c : script.chunks) {
      // A failed send ends the handler with that error; the remaining chunks and the scripted
      // stream_error are then not used.
      if (tts::Error err = stream.Send(Message(c))) return err;
    }
    return script.stream_error;
  }

 private:
  std::mutex mu_;
  Script script_;
  GenerateTTSRequest last_request_;
};

// A file that cannot be opened reads as an empty string, so callers check the size or content, not
// a separate failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteExecutable(const std::string& path, const std::string& text) {
  // The stream is a temporary and closes at the end of this statement, so the whole text is in the
  // file before it becomes executable.
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

// Reads four bytes as a little-endian number, starting from the highest. For 12000 the bytes are
// E0 2E 00 00, and v goes 0, 0, 0x2E, 0x2EE0. Nothing checks the range: offset + 3 must lie inside
// `bytes`.
uint32_t U32At(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

struct RunResult {
  // Stays -1 when the client could not be started or was ended by a signal, which matches no
  // status the tests expect.
  int exit_status = -1;
  std::vector<std::string> lines;  // log lines without their time stamps
  std::string raw_stderr;
  std::string raw_stdout;
};

// One server runs for the whole suite, while each test gets its own directory with a temp folder,
// a fake player and a player log. The service keeps its script from one test to the next, so a
// test that calls it sets the script first.
class ClientEndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's in place, so this must be a writable array. The path is kept short
    // because a unix socket address holds only about a hundred bytes.
    char pattern[] = "/tmp/tts_e2e_sock.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    socket_dir_ = new std::string(pattern);
    service_ = new ScriptedService;
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. The chosen number is stored in port_ when the
    // server starts, which is why port_ is checked after BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.AddListeningPort("unix:" + *socket_dir_ + "/tts.sock", grpc::InsecureServerCredentials());
    // Lets replies larger than 4194304 bytes leave the service, so that the limit the tests run
    // into is the client's own receive limit.
    builder.SetMaxSendMessageSize(64 << 20);
    // release() passes ownership to the static pointers; TearDownTestSuite deletes what they point
    // to.
    registered_ = tts_grpc::RegisterTTSService(builder, *service_).release();
    server_ = builder.BuildAndStart().release();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
  }

  static void TearDownTestSuite() {
    // The order matters: the server stops and goes first, then the binding it calls, then the
    // service behind the binding. The socket file has to be gone before rmdir, which removes only
    // empty directories.
    server_->Shutdown();
    delete server_;
    delete registered_;
    delete service_;
    unlink((*socket_dir_ + "/tts.sock").c_str());
    rmdir(socket_dir_->c_str());
    delete socket_dir_;
  }

  void SetUp() override {
    char pattern[] = "/tmp/tts_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    tmp_ = dir_ + "/tmp";
    bin_ = dir_ + "/bin";
    mkdir(tmp_.c_str(), 0700);
    mkdir(bin_.c_str(), 0700);
    player_log_ = dir_ + "/afplay.log";
    // The fake player appends its arguments to the log, one per line, so several runs in one test
    // add up and an empty argument leaves an empty line. Its line on stdout shows whether the
    // client passes its own stdout on to the player.
    SetPlayer("printf '%s\\n' \"$@\" >> \"" + player_log_ + "\"\necho player-stdout\n");
  }

  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Overwrites the script that SetUp installed, so a test can change how the player behaves
  // between two runs.
  void SetPlayer(const std::string& body) { WriteExecutable(bin_ + "/afplay", "#!/bin/sh\n" + body); }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Starts the client, waits for it to end and returns its status and output. Pass false for
  // `with_addr` when `args` brings its own -addr or when the default one would disturb a command
  // line check.
  RunResult RunClient(std::vector<std::string> args, bool with_addr = true) {
    std::vector<std::string> argv{TTS_CLIENT_BINARY};
    if (with_addr) argv.push_back("-addr=" + Addr());
    argv.insert(argv.end(), args.begin(), args.end());
    // The child sees just these two variables, nothing of the test's own environment. bin_ comes
    // first on PATH so that the fake afplay is found before an installed one.
    std::vector<std::string> env{"TMPDIR=" + tmpdir_override_.value_or(tmp_),
                                 "PATH=" + path_override_.value_or(bin_ + ":/usr/bin:/bin")};
    const std::string err_path = dir_ + "/stderr";
    const std::string out_path = dir_ + "/stdout";

    // These arrays point into the strings of argv and env, which must not change or move until
    // posix_spawn has returned. Both need a closing null pointer.
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to files, not pipes, so the client cannot block on a full pipe while the test
    // sits in waitpid. O_TRUNC gives a second run in the same test an empty file to start with.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    RunResult result;
    const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << cargv[0];
      return result;
    }
    int status = 0;
    // Tries again when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0) {
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.raw_stderr = ReadFile(err_path);
    result.raw_stdout = ReadFile(out_path);
    // The stamp is 10 characters of date, a space, 8 of time and a space: the 20 characters cut
    // below. Lines without a stamp, such as the usage text, are kept whole.
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    size_t start = 0;
    while (start < result.raw_stderr.size()) {
      size_t end = result.raw_stderr.find('\n', start);
      // A last line without a newline still counts; start then becomes size + 1 and the loop ends.
      if (end == std::string::npos) end = result.raw_stderr.size();
      std::string line = result.raw_stderr.substr(start, end - start);
      start = end + 1;
      if (std::regex_search(line, stamp)) line = line.substr(20);
      result.lines.push_back(line);
    }
    return result;
  }

  // Looks in tmp_ even when tmpdir_override_ is set. The order of the names is whatever readdir
  // gives, so tests index into the result only when they expect one file.
  std::vector<std::string> WavFiles() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(tmp_.c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::regex_match(e->d_name, std::regex(R"(tts_output_\d+\.wav)"))) names.push_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }

  // Arguments of all player runs in this test so far, oldest first. When no player has run there
  // is no log, and the result is empty.
  std::vector<std::string> PlayerArgs() const {
    std::vector<std::string> args;
    std::ifstream in(player_log_);
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  // The first log line of a run that leaves text, voice and rate at their defaults.
  static std::string SendingLine() {
    return "Sending request: text=\"Hello: This is a test of the TTS Client\", voice=\"bm_george\", "
           "rate=1.000000";
  }

  static ScriptedService* service_;
  static grpc::Service* registered_;
  static grpc::Server* server_;
  static int port_;
  static std::string* socket_dir_;

  std::string dir_, tmp_, bin_, player_log_;
  std::optional<std::string> tmpdir_override_, path_override_;
};

ScriptedService* ClientEndToEnd::service_ = nullptr;
grpc::Service* ClientEndToEnd::registered_ = nullptr;
grpc::Server* ClientEndToEnd::server_ = nullptr;
int ClientEndToEnd::port_ = 0;
std::string* ClientEndToEnd::socket_dir_ = nullptr;

std::string Audio(size_t n, char fill = 'x') { return std::string(n, fill); }

TEST_F(ClientEndToEnd, StreamingModeWritesWavAndPlaysIt) {
  // A different letter in each chunk makes a swapped or repeated chunk visible in the file's
  // content, not just in its size.
  service_->SetScript(Streaming({{24000, Audio(4800, 'a')}, {24000, Audio(4800, 'b')}, {24000, Audio(2400, 'c')}}));
  RunResult r = RunClient({});
  ASSERT_EQ(r.exit_status, 0) << r.raw_stderr;
  const std::vector<std::string> files = WavFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string path = tmp_ + "/" + files[0];
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         SendingLine(), "Received chunk: size=4800", "Received chunk: size=4800",
                         "Received chunk: size=2400",
                         "Stream finished. Total size: 12000 bytes, Sample rate: 24000",
                         "Playing audio file: " + path}));
  // One entry proves that the player ran once and was given the path as its sole argument.
  EXPECT_EQ(PlayerArgs(), std::vector<std::string>{path});
  EXPECT_EQ(r.raw_stdout, "player-stdout\n");  // the player shares stdout; the client writes none

  const std::string wav = ReadFile(path);
  // 4800 + 4800 + 2400 = 12000 bytes of audio behind a 44-byte header. Offset 40 holds the audio
  // size, which must be the final one although the header may be written before the stream has
  // ended.
  ASSERT_EQ(wav.size(), 12044u);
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
    // WAV files left after the run. A failed stream must leave none, even when chunks had already
    // arrived; a stream with one empty chunk still leaves a file.
    size_t files;
  };
  const tts::Error boom = tts::Error::Status(tts::StatusCode::kInternal, "boom");
  // Rates are compared with the first chunk's: 24000, 22050, 24000 warns once, and a missing first
  // rate counts as 0 to the end. In the oversized case the audio takes 1 + 4 + 4194300 bytes with
  // its tag and length, and the rate 1 + 3, which makes 4194309.
  const Case cases[] = {
      {"rate changes", Streaming({{24000, Audio(4)}, {22050, Audio(4)}, {24000, Audio(4)}}),
       {"-play=false"}, 0,
       {"Received chunk: size=4", "Warning: Sample rate changed mid-stream from 24000 to 22050",
        "Received chunk: size=4", "Received chunk: size=4",
        "Stream finished. Total size: 12 bytes, Sample rate: 24000"}, 1},
      {"absent fields", Streaming({{std::nullopt, std::nullopt}, {16000, Audio(8)}}), {"-play=false"}, 0,
       {"Received chunk: size=0", "Warning: Sample rate changed mid-stream from 0 to 16000",
        "Received chunk: size=8", "Stream finished. Total size: 8 bytes, Sample rate: 0"}, 1},
      {"empty chunk", Streaming({{24000, ""}}), {"-play=false"}, 0,
       {"Received chunk: size=0", "Stream finished. Total size: 0 bytes, Sample rate: 24000"}, 1},
      {"no chunk", {}, {}, 1, {"streaming error: received no data from stream"}, 0},
      {"error after chunks", Streaming({{24000, Audio(4)}, {24000, Audio(4)}}, boom), {}, 1,
       {"Received chunk: size=4", "Received chunk: size=4",
        "streaming error: receiving stream: rpc error: code = Internal desc = boom"}, 0},
      {"chunk over the receive limit", Streaming({{24000, Audio(4)}, {24000, Audio(4194300)}}), {}, 1,
       {"Received chunk: size=4",
        "streaming error: receiving stream: rpc error: code = ResourceExhausted desc = grpc: received "
        "message larger than max (4194309 vs. 4194304)"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file count is per case, so the files of the case before have to go first.
    std::system(("rm -f '" + tmp_ + "'/*").c_str());
    service_->SetScript(c.script);
    RunResult r = RunClient(c.args);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.raw_stderr;
    std::vector<std::string> want{SendingLine()};
    want.insert(want.end(), c.lines_after_sending.begin(), c.lines_after_sending.end());
    EXPECT_EQ(r.lines, want);
    EXPECT_EQ(WavFiles().size(), c.files);
    // No case may start the player: the successful ones pass -play=false and the others fail
    // before playback. The log is not reset between cases, so one stray run would fail all the
    // later ones too.
    EXPECT_TRUE(PlayerArgs().empty());
  }
}

TEST_F(ClientEndToEnd, TwoRunsLeaveTwoFiles) {
  service_->SetScript(Streaming({{24000, Audio(4)}}));
  ASSERT_EQ(RunClient({"-play=false"}).exit_status, 0);
  ASSERT_EQ(RunClient({"-play=false"}).exit_status, 0);
  // The second run must pick a new name and not overwrite the first file.
  EXPECT_EQ(WavFiles().size(), 2u);
}

TEST_F(ClientEndToEnd, BytesMode) {
  Script script;
  script.bytes_reply.set_audio_content(Audio(9600, 'q'));
  script.bytes_reply.set_audio_sample_rate(22050);
  service_->SetScript(script);
  // The newline in the text must appear escaped in the log, keeping the entry on one line.
  // `-voice=` gives an empty voice, which is not the same as leaving the flag out.
  RunResult r = RunClient({"-stream=false", "-use_bytes", "-text=hi\nthere", "-voice=", "-rate=0.1"});
  ASSERT_EQ(r.exit_status, 0) << r.raw_stderr;
  ASSERT_EQ(WavFiles().size(), 1u);
  const std::string path = tmp_ + "/" + WavFiles()[0];
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "Sending request: text=\"hi\\nthere\", voice=\"\", rate=0.100000",
                         "TTS bytes received. Sample rate: 22050, Size: 9600 bytes",
                         "Saved audio to: " + path, "Playing audio file: " + path}));
  const std::string wav = ReadFile(path);
  // Offset 24 of the header holds the sample rate.
  EXPECT_EQ(U32At(wav, 24), 22050u);
  EXPECT_EQ(wav.substr(44), Audio(9600, 'q'));
  GenerateTTSRequest sent = service_->LastRequest();
  // An empty voice must still be sent as a present field, not dropped in favour of a default.
  EXPECT_TRUE(sent.has_voice_model());
  EXPECT_EQ(sent.voice_model(), "");
  EXPECT_EQ(sent.speaking_rate(), 0.1f);
}

TEST_F(ClientEndToEnd, BytesModeReceiveLimit) {
  // A reply whose audio field makes the encoded message exactly 4194304 bytes
  // passes; one byte more fails.
  for (size_t audio : {size_t{4194299}, size_t{4194300}}) {
    Script script;
    // The field's tag takes 1 byte and its length 4, so 4194299 + 5 = 4194304 just fits. The
    // sample rate is left unset because it would add bytes of its own; the log therefore shows 0.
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
  // The path need not exist: the client hands it to the player as it is, and the fake player does
  // not open it.
  script.local_reply.set_local_tts_file_path("/srv/speech/out.wav");
  service_->SetScript(script);
  RunResult r = RunClient({"-stream=false"});
  ASSERT_EQ(r.exit_status, 0) << r.raw_stderr;
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         SendingLine(), "TTS generated successfully. File path: /srv/speech/out.wav",
                         "Playing audio file: /srv/speech/out.wav"}));
  EXPECT_EQ(PlayerArgs(), std::vector<std::string>{"/srv/speech/out.wav"});
  // In this mode the service owns the audio file, so the client must not write one itself.
  EXPECT_TRUE(WavFiles().empty());

  service_->SetScript({});  // no path in the reply: the player gets an empty argument
  r = RunClient({"-stream=false", "-use_bytes=false"});
  ASSERT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.lines.at(1), "TTS generated successfully. File path: ");
  EXPECT_EQ(PlayerArgs().back(), "");
}

TEST_F(ClientEndToEnd, ServiceErrorsInEachMode) {
  const tts::Error bad = tts::Error::Status(tts::StatusCode::kInvalidArgument, "bad voice");
  // One script holds the error for all three calls, so the runs below differ only in their flags.
  Script script;
  script.bytes_error = bad;
  script.local_error = bad;
  script.stream_error = bad;
  service_->SetScript(script);
  EXPECT_EQ(RunClient({"-stream=false", "-use_bytes"}).lines.back(),
            "could not generate TTS (bytes): rpc error: code = InvalidArgument desc = bad voice");
  EXPECT_EQ(RunClient({"-stream=false"}).lines.back(),
            "could not generate TTS (local file): rpc error: code = InvalidArgument desc = bad voice");
  // With no chunks and an error, the service's status is reported, not the message about receiving
  // no data.
  RunResult r = RunClient({});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.lines.back(),
            "streaming error: receiving stream: rpc error: code = InvalidArgument desc = bad voice");
}

TEST_F(ClientEndToEnd, UnixSocketTarget) {
  service_->SetScript(Streaming({{16000, Audio(8)}}));
  // The default address is left out here, so the unix socket is the client's only target.
  RunResult r = RunClient({"-addr=unix://" + *socket_dir_ + "/tts.sock", "-play=false"}, false);
  EXPECT_EQ(r.exit_status, 0) << r.raw_stderr;
  EXPECT_EQ(WavFiles().size(), 1u);
}

TEST_F(ClientEndToEnd, StoppedServiceInEachMode) {
  // A port that was free a moment ago: nothing listens there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind picks a free one and getsockname reads back which.
  // Closing the socket frees it again, and the client's connection is then refused.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  const std::string target = "-addr=127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The inner description depends on the system, so any text that is not empty is accepted there.
  const std::string unavailable = R"(rpc error: code = Unavailable desc = connection error: desc = ".+")";
  struct Case {
    std::vector<std::string> args;
    // Used as the start of a regular expression, so its parentheses are escaped. A stream that
    // cannot connect fails while calling, not while receiving as in the service error test.
    std::string prefix;
  };
  const Case cases[] = {
      {{target}, "streaming error: calling GenerateTTSStream: "},
      {{target, "-stream=false", "-use_bytes"}, "could not generate TTS \\(bytes\\): "},
      {{target, "-stream=false"}, "could not generate TTS \\(local file\\): "},
  };
  for (const Case& c : cases) {
    RunResult r = RunClient(c.args, false);
    EXPECT_EQ(r.exit_status, 1);
    // Just the request line and the error are logged. This has to be an ASSERT, since the next
    // line reads r.lines[1].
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
  const Case cases[] = {
      {"missing", std::nullopt, "Failed to play audio: exec: \"afplay\": executable file not found in $PATH"},
      {"failing", "exit 3\n", "Failed to play audio: exit status 3"},
      {"signalled", "kill -TERM $$\n", "Failed to play audio: signal: terminated"},
  };
  // The audio is the same throughout; only the player changes. The client has done its work once
  // the file is saved, so its status stays 0 in all three cases.
  service_->SetScript(Streaming({{24000, Audio(4)}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.player) {
      SetPlayer(*c.player);
      // The first case replaced PATH, and the cases after it need the fake player's directory
      // back.
      path_override_.reset();
    } else {
      // Replaces the whole PATH, system directories included, so that an installed afplay cannot
      // be found either.
      path_override_ = dir_;  // holds no afplay
    }
    RunResult r = RunClient({});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.lines.back(), c.line);
  }
}

TEST_F(ClientEndToEnd, PlayWithSeparateValueStillPlays) {
  service_->SetScript(Streaming({{24000, Audio(4)}}));
  // A boolean flag takes a value only after an equals sign. Here `-play` alone means true and
  // `false` is a separate argument, so the player still runs.
  RunResult r = RunClient({"-play", "false"});
  ASSERT_EQ(r.exit_status, 0);
  EXPECT_EQ(PlayerArgs().size(), 1u);
}

TEST_F(ClientEndToEnd, BadTmpdir) {
  service_->SetScript(Streaming({{24000, Audio(4)}}));
  // The directory is never created, so opening the output file must fail. The override ends with
  // this test, because each test has its own fixture object.
  tmpdir_override_ = dir_ + "/missing";
  RunResult r = RunClient({});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(std::regex_match(
      r.lines.back(), std::regex("streaming error: creating temp file: open " + dir_ +
                                 "/missing/tts_output_\\d+\\.wav: no such file or directory")))
      << r.lines.back();
  // The script sets no reply for this call, so the audio is empty; the client still tries to save
  // it and meets the same failure, reported under this mode's own prefix.
  r = RunClient({"-stream=false", "-use_bytes"});
  EXPECT_EQ(r.exit_status, 1);
  // rfind with position 0 can match only at the start, so a result of 0 means the line begins with
  // this text.
  EXPECT_EQ(r.lines.back().rfind("could not save WAV file: creating temp file: open ", 0), 0u);
}

TEST_F(ClientEndToEnd, CommandLineErrorsAndHelp) {
  // A bad flag ends with status 2 and a request for help with 0, both before any connection. The
  // usage text spans several lines, so raw_stderr is compared and only its beginning is checked.
  RunResult r = RunClient({"-x"}, false);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.raw_stderr.rfind("flag provided but not defined: -x\nUsage of " TTS_CLIENT_BINARY ":\n", 0), 0u);
  r = RunClient({"-h"}, false);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.raw_stderr.rfind("Usage of ", 0), 0u);

  // An empty address passes flag parsing and fails on connecting, hence status 1 and not 2. The
  // error is the only line: no request was announced.
  r = RunClient({"-addr="}, false);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.lines, std::vector<std::string>{"did not connect: invalid target \"\": empty address"});
}

}  // namespace
