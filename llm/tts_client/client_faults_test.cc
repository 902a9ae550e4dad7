// Runs the built tts_client against faulty peers and surroundings on
// loopback: connections cut mid-call, peers that do not speak gRPC, replies
// that do not decode, error statuses with trailers, unusable temporary
// directories, a file size limit, and a player that hangs until signalled.
// Every failure must end with the client's one fatal line and status 1,
// without a crash and without a WAV file from a failed call.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/mount.h>
#endif

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>
#include <gtest/gtest.h>

#include "experimental/users/wendlemoor/llm/tts_grpc/tts.grpc.pb.h"

#include "llm/tts_client/client_test_support.h"
#include "llm/tts_grpc/tts_service_registration.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tts_test::Audio;
using tts_test::ClientProcess;
using tts_test::ClientRunTest;
using tts_test::ReadFile;
using tts_test::RunResult;
using tts_test::Script;
using tts_test::ScriptedService;
using tts_test::Streaming;
using tts_test::WaitFor;

// A TCP socket listening on 127.0.0.1 at a free port; -1 on failure.
int ListenOnLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Waits up to `timeout` for `fd` to be readable; true when it is.
bool Readable(int fd, milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Writing to a peer that has gone must fail the write, not end the test.
const bool kBrokenPipesIgnored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Closes `fd` with a reset (RST) instead of an orderly shutdown.
void CloseWithReset(int fd) {
  const linger abort_on_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  close(fd);
}

// A loopback listener that is not a gRPC server: it hands every accepted
// connection to `serve` on its own thread. `serve` owns the descriptor.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(int fd, const std::atomic<bool>& stopping)> serve) : serve_(std::move(serve)) {
    listen_fd_ = ListenOnLoopback(&port_);
    EXPECT_GE(listen_fd_, 0);
    thread_ = std::thread([this] {
      while (!stopping_) {
        if (!Readable(listen_fd_, milliseconds(20))) continue;
        const int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd >= 0) connections_.emplace_back(serve_, fd, std::cref(stopping_));
      }
      for (std::thread& t : connections_) t.join();
    });
  }
  ~RawPeer() {
    stopping_ = true;
    thread_.join();
    close(listen_fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::function<void(int, const std::atomic<bool>&)> serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> connections_;
  std::thread thread_;
};

// Answers whatever arrives with an HTTP/1.1 error page, then closes.
void ServeHttp1(int fd, const std::atomic<bool>&) {
  char buffer[4096];
  if (Readable(fd, seconds(5))) (void)recv(fd, buffer, sizeof buffer, 0);
  const std::string reply =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
      "Connection: close\r\n\r\nBad Request";
  WriteAll(fd, reply.data(), reply.size());
  close(fd);
}

// Accepts and closes at once, before reading anything.
void ServeNothingAndClose(int fd, const std::atomic<bool>&) { close(fd); }

// Keeps the connection open and silent, reading and dropping what arrives,
// until the peer or the test goes away.
void ServeSilence(int fd, const std::atomic<bool>& stopping) {
  char buffer[4096];
  while (!stopping) {
    if (Readable(fd, milliseconds(20)) && recv(fd, buffer, sizeof buffer, 0) <= 0) break;
  }
  close(fd);
}

// Forwards one connection at a time between the client and a backend port
// until Cut() ends it with a reset or an orderly close of both sides.
// Connections that arrive after the cut are closed at once.
class CuttingProxy {
 public:
  explicit CuttingProxy(int backend_port) : backend_port_(backend_port) {
    listen_fd_ = ListenOnLoopback(&port_);
    EXPECT_GE(listen_fd_, 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CuttingProxy() {
    stopping_ = true;
    thread_.join();
    close(listen_fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Ends the connection being forwarded; returns once it is closed.
  void Cut(bool reset) {
    cut_with_reset_ = reset;
    cut_requested_ = true;
    EXPECT_TRUE(WaitFor([this] { return cut_done_.load(); }, seconds(5)));
  }

 private:
  void Serve() {
    while (!stopping_) {
      if (!Readable(listen_fd_, milliseconds(20))) continue;
      const int client = accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      if (cut_done_) {
        close(client);
        continue;
      }
      const int backend = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(backend_port_));
      if (connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "proxy cannot reach its backend";
        close(backend);
        close(client);
        continue;
      }
      Forward(client, backend);
    }
  }

  void Forward(int client, int backend) {
    char buffer[65536];
    for (;;) {
      if (cut_requested_ || stopping_) {
        if (cut_with_reset_) {
          CloseWithReset(client);
          CloseWithReset(backend);
        } else {
          shutdown(client, SHUT_RDWR);
          shutdown(backend, SHUT_RDWR);
          close(client);
          close(backend);
        }
        cut_done_ = true;
        return;
      }
      pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
      if (poll(fds, 2, 10) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || !WriteAll(fds[1 - i].fd, buffer, static_cast<size_t>(n))) {
          close(client);
          close(backend);
          return;
        }
      }
    }
  }

  const int backend_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cut_requested_{false};
  std::atomic<bool> cut_with_reset_{false};
  std::atomic<bool> cut_done_{false};
  std::thread thread_;
};

grpc::ByteBuffer BufferOf(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Field 1 (audio_content) announces 5 bytes and carries 2: no message decodes
// from this.
const std::string kUndecodable(
    "\x0a\x05"
    "ab",
    4);

using GeneratedService = ::experimental::users::wendlemoor::llm::tts_grpc::TTSService;

// Sends a good chunk and then one that does not decode, and ends with OK.
class UndecodableStream final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  UndecodableStream() {
    tts_grpc::GenerateTTSResponse good;
    good.set_audio_sample_rate(24000);
    good.set_audio_content(Audio(4));
    replies_ = {BufferOf(good.SerializeAsString()), BufferOf(kUndecodable)};
    StartWrite(&replies_[0]);
  }
  void OnWriteDone(bool ok) override {
    if (ok && ++sent_ < replies_.size()) {
      StartWrite(&replies_[sent_]);
    } else {
      Finish(grpc::Status::OK);
    }
  }
  void OnDone() override { delete this; }

 private:
  std::vector<grpc::ByteBuffer> replies_;
  size_t sent_ = 0;
};

// The speech service's methods answered with replies that do not decode as
// their messages; the stream sends one good chunk first.
class UndecodableRepliesService final
    : public GeneratedService::WithRawCallbackMethod_GenerateTTSLocalFile<
          GeneratedService::WithRawCallbackMethod_GenerateTTS<
              GeneratedService::WithRawCallbackMethod_GenerateTTSStream<GeneratedService::Service>>> {
 public:
  grpc::ServerUnaryReactor* GenerateTTSLocalFile(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer*,
                                                 grpc::ByteBuffer* reply) override {
    return Undecodable(ctx, reply);
  }
  grpc::ServerUnaryReactor* GenerateTTS(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer*,
                                        grpc::ByteBuffer* reply) override {
    return Undecodable(ctx, reply);
  }
  grpc::ServerWriteReactor<grpc::ByteBuffer>* GenerateTTSStream(grpc::CallbackServerContext*,
                                                                const grpc::ByteBuffer*) override {
    return new UndecodableStream;
  }

 private:
  static grpc::ServerUnaryReactor* Undecodable(grpc::CallbackServerContext* ctx, grpc::ByteBuffer* reply) {
    *reply = BufferOf(kUndecodable);
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// The client's three modes, as arguments and the prefix of their fatal line
// when the call itself fails.
struct Mode {
  std::string name;
  std::vector<std::string> args;
  std::string call_failure;  // a regular expression
};

const std::vector<Mode>& Modes() {
  static const std::vector<Mode> kModes = {
      {"streaming", {}, R"(streaming error: calling GenerateTTSStream: )"},
      {"bytes", {"-stream=false", "-use_bytes"}, R"(could not generate TTS \(bytes\): )"},
      {"local file", {"-stream=false"}, R"(could not generate TTS \(local file\): )"},
  };
  return kModes;
}

std::string SendingLine() {
  return "Sending request: text=\"Hello: This is a test of the TTS Client\", voice=\"bm_george\", "
         "rate=1.000000";
}

// A fatal run: status 1 and exactly two lines, the request and the fatal
// line matching `fatal`.
void ExpectFatal(const RunResult& r, const std::string& fatal) {
  EXPECT_EQ(r.exit_status, 1) << r.raw_stderr;
  ASSERT_EQ(r.lines.size(), 2u) << r.raw_stderr;
  EXPECT_EQ(r.lines[0], SendingLine());
  EXPECT_TRUE(std::regex_match(r.lines[1], std::regex(fatal))) << r.lines[1] << "\nwanted: " << fatal;
}

// The two modes whose client writes the audio as it saves it, and the
// prefix of their fatal line when writing fails.
struct WritingMode {
  std::vector<std::string> args;
  std::string prefix;
};
const WritingMode kWritingModes[] = {{{}, "streaming error: "},
                                     {{"-stream=false", "-use_bytes"}, "could not save WAV file: "}};

class ClientFaults : public ClientRunTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kBrokenPipesIgnored);
    service_ = new ScriptedService;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    registered_ = tts_grpc::RegisterTTSService(builder, *service_).release();
    server_ = builder.BuildAndStart().release();
    ASSERT_NE(server_, nullptr);
  }

  static void TearDownTestSuite() {
    server_->Shutdown();
    delete server_;
    delete registered_;
    delete service_;
  }

  void SetUp() override {
    ClientRunTest::SetUp();
    service_->SetScript({});
  }

  static std::string Addr() { return "-addr=127.0.0.1:" + std::to_string(port_); }

  static std::vector<std::string> Args(const std::string& addr, const std::vector<std::string>& more) {
    std::vector<std::string> args{addr};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Runs the client in `mode` with its TMPDIR's files in `dir` (each capped
  // at `file_size_limit` bytes when nonzero), where writing the audio fails
  // with `cause`: the run must end with that fatal line, keep the one partly
  // written file (its size goes to `kept_bytes`) and play nothing.
  void ExpectWriteFailure(const std::string& dir, const WritingMode& mode, rlim_t file_size_limit,
                          const std::string& cause, size_t& kept_bytes) {
    SCOPED_TRACE(mode.prefix);
    ClearTmp(dir);
    RunResult r = FinishClient(StartClient(Args(Addr(), mode.args), file_size_limit));
    EXPECT_EQ(r.exit_status, 1) << r.raw_stderr;
    ASSERT_EQ(WavFiles(dir).size(), 1u);
    const std::string path = dir + "/" + WavFiles(dir)[0];
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), mode.prefix + "writing data: write " + path + ": " + cause);
    kept_bytes = ReadFile(path).size();
    EXPECT_TRUE(PlayerArgs().empty());
  }

  static ScriptedService* service_;
  static grpc::Service* registered_;
  static grpc::Server* server_;
  static int port_;
};

ScriptedService* ClientFaults::service_ = nullptr;
grpc::Service* ClientFaults::registered_ = nullptr;
grpc::Server* ClientFaults::server_ = nullptr;
int ClientFaults::port_ = 0;

TEST_F(ClientFaults, ConnectionCutMidStreamLeavesNoFile) {
  // The service sends two chunks and holds the stream open; once the client
  // has logged both, the proxy between them cuts the connection.
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    Script script = Streaming({{24000, Audio(1000, 'a')}, {24000, Audio(1000, 'b')}});
    script.hold = true;
    service_->SetScript(script);
    CuttingProxy proxy(port_);
    ClientProcess client = StartClient({"-addr=" + proxy.Addr()});
    const auto two_chunks = [&client] {
      int chunks = 0;
      for (const std::string& line : StderrLinesSoFar(client)) chunks += line == "Received chunk: size=1000";
      return chunks == 2;
    };
    EXPECT_TRUE(WaitFor(two_chunks, seconds(10)));
    proxy.Cut(reset);
    RunResult r = FinishClient(client, seconds(20));

    EXPECT_EQ(r.exit_status, 1) << r.raw_stderr;
    ASSERT_EQ(r.lines.size(), 4u) << r.raw_stderr;
    EXPECT_EQ(r.lines[1], "Received chunk: size=1000");
    EXPECT_EQ(r.lines[2], "Received chunk: size=1000");
    // The library reports a lost connection as Unavailable whichever way it
    // was closed ("recvmsg:Connection reset by peer", "Socket closed").
    EXPECT_TRUE(std::regex_match(
        r.lines[3], std::regex(R"(streaming error: receiving stream: rpc error: code = Unavailable desc = .+)")))
        << r.lines[3];
    EXPECT_TRUE(WavFiles().empty());
  }
}

TEST_F(ClientFaults, ConnectionResetDuringUnaryCall) {
  for (const Mode& mode : {Modes()[1], Modes()[2]}) {
    SCOPED_TRACE(mode.name);
    Script script;
    script.hold = true;
    service_->SetScript(script);
    CuttingProxy proxy(port_);
    const int calls_before = service_->CallsStarted();
    ClientProcess client = StartClient(Args("-addr=" + proxy.Addr(), mode.args));
    EXPECT_TRUE(WaitFor([&] { return service_->CallsStarted() > calls_before; }, seconds(10)));
    proxy.Cut(/*reset=*/true);
    ExpectFatal(FinishClient(client, seconds(20)), mode.call_failure + "rpc error: code = Unavailable desc = .+");
    EXPECT_TRUE(WavFiles().empty());
  }
}

TEST_F(ClientFaults, PeersThatDoNotSpeakGrpcInEachMode) {
  struct Peer {
    std::string name;
    void (*serve)(int, const std::atomic<bool>&);
    std::string last_error;  // the library's reason, inside the quoted description
  };
  const Peer peers[] = {
      {"HTTP/1.1 server", ServeHttp1, R"(INTERNAL: ipv4:127\.0\.0\.1:\d+: Trying to connect an http1\.x server)"},
      // Reset or closed, depending on whether the request was already in.
      {"closes at once", ServeNothingAndClose, R"(UNAVAILABLE: ipv4:127\.0\.0\.1:\d+: .+)"},
  };
  for (const Peer& peer : peers) {
    RawPeer listener(peer.serve);
    for (const Mode& mode : Modes()) {
      SCOPED_TRACE(peer.name + ", " + mode.name);
      RunResult r = FinishClient(StartClient(Args("-addr=" + listener.Addr(), mode.args)), seconds(20));
      // The first connection attempt fails, which fails the call at once.
      ExpectFatal(r, mode.call_failure +
                         R"(rpc error: code = Unavailable desc = connection error: desc = "failed to )"
                         R"(connect to all addresses; last error: )" +
                         peer.last_error + "\"");
      EXPECT_LT(r.elapsed, seconds(10));
    }
  }
  EXPECT_TRUE(WavFiles().empty());
}

// The library's own decoding would take a reply that does not decode for the
// end of the stream (and a unary call's for a missing reply); the stub
// reports it as Internal instead.
TEST_F(ClientFaults, UndecodableRepliesInEachMode) {
  UndecodableRepliesService garbage;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&garbage);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  const std::string addr = "-addr=127.0.0.1:" + std::to_string(port);
  const std::string undecodable =
      "rpc error: code = Internal desc = grpc: failed to unmarshal the received message: invalid wire "
      "data for experimental\\.users\\.wendlemoor\\.llm\\.tts_grpc\\.(GenerateTTSResponse|"
      "GenerateTTSLocalFileResponse)";

  RunResult r = Run({addr});
  EXPECT_EQ(r.exit_status, 1) << r.raw_stderr;
  ASSERT_EQ(r.lines.size(), 3u) << r.raw_stderr;
  EXPECT_EQ(r.lines[1], "Received chunk: size=4");
  EXPECT_TRUE(std::regex_match(r.lines[2], std::regex("streaming error: receiving stream: " + undecodable)))
      << r.lines[2];
  for (const Mode& mode : {Modes()[1], Modes()[2]}) {
    SCOPED_TRACE(mode.name);
    ExpectFatal(Run(Args(addr, mode.args)), mode.call_failure + undecodable);
  }
  EXPECT_TRUE(WavFiles().empty());
  server->Shutdown();
}

TEST_F(ClientFaults, ErrorStatusWithTrailersAfterChunks) {
  struct Case {
    std::string name;
    tts::Error error;
    tts_grpc::Metadata trailer;
    std::string fatal;
  };
  const Case cases[] = {
      {"text needing escapes on the wire, with trailers",
       tts::Error::Status(tts::StatusCode::kResourceExhausted, "quota 100% used: \xc3\xbc\tnow"),
       {{"retry-after", "5"}, {"detail-bin", std::string("\x00\xff", 2)}},
       "streaming error: receiving stream: rpc error: code = ResourceExhausted desc = quota 100% used: "
       "\xc3\xbc\tnow"},
      {"no message",
       tts::Error::Status(tts::StatusCode::kAborted, ""),
       {{"x-reason", "restart"}},
       "streaming error: receiving stream: rpc error: code = Aborted desc = "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = Streaming({{24000, Audio(8)}, {24000, Audio(8)}}, c.error);
    script.stream_trailer = c.trailer;
    service_->SetScript(script);
    RunResult r = Run({Addr()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{SendingLine(), "Received chunk: size=8", "Received chunk: size=8", c.fatal}));
    EXPECT_TRUE(WavFiles().empty());
  }
}

TEST_F(ClientFaults, UnusableTmpdir) {
  const std::string regular_file = dir_ + "/plain";
  std::ofstream(regular_file) << "not a directory";
  struct Case {
    std::string name;
    std::string tmpdir;
    std::string cause;
  };
  const Case cases[] = {
      {"missing", dir_ + "/missing", "no such file or directory"},
      {"a regular file", regular_file, "not a directory"},
      {"below a regular file", regular_file + "/sub", "not a directory"},
  };
  service_->SetScript(Streaming({{24000, Audio(4)}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmpdir_override_ = c.tmpdir;
    const std::string open_error = "creating temp file: open " + c.tmpdir + R"(/tts_output_\d+\.wav: )" + c.cause;
    RunResult r = Run({Addr()});
    EXPECT_EQ(r.exit_status, 1);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_TRUE(std::regex_match(r.lines.back(), std::regex("streaming error: " + open_error))) << r.lines.back();
    r = Run({Addr(), "-stream=false", "-use_bytes"});
    EXPECT_EQ(r.exit_status, 1);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_TRUE(std::regex_match(r.lines.back(), std::regex("could not save WAV file: " + open_error)))
        << r.lines.back();
  }
  EXPECT_EQ(ReadFile(regular_file), "not a directory");
}

TEST_F(ClientFaults, UnwritableTmpdir) {
  if (geteuid() == 0) GTEST_SKIP() << "running as root, which may write to a directory with mode 0500";
  ASSERT_EQ(chmod(tmp_.c_str(), 0500), 0);
  service_->SetScript(Streaming({{24000, Audio(4)}}));
  RunResult r = Run({Addr()});
  EXPECT_EQ(r.exit_status, 1);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_TRUE(std::regex_match(r.lines.back(), std::regex("streaming error: creating temp file: open " + tmp_ +
                                                          R"(/tts_output_\d+\.wav: permission denied)")))
      << r.lines.back();
  EXPECT_TRUE(WavFiles().empty());
}

TEST_F(ClientFaults, FileSizeLimitReachedWhileWriting) {
  // A stand-in for a disk that fills: writes beyond 1000 bytes fail with
  // EFBIG. As saveWav documents, the partly written file stays.
  Script script = Streaming({{24000, Audio(2000)}, {24000, Audio(2000)}});
  script.bytes_reply.set_audio_content(Audio(4000));
  service_->SetScript(script);
  for (const WritingMode& mode : kWritingModes) {
    size_t kept = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectWriteFailure(tmp_, mode, /*file_size_limit=*/1000, "file too large", kept));
    EXPECT_EQ(kept, 1000u);
  }
}

TEST_F(ClientFaults, LongStreamFailingWhileItIsWritten) {
  // 40 chunks of 32 KiB: long enough for the client to write while the
  // stream still arrives.
  std::vector<tts_test::Chunk> chunks;
  std::string audio;
  for (int i = 0; i < 40; ++i) {
    chunks.push_back({24000, Audio(32768, static_cast<char>('A' + i))});
    audio += chunks.back().audio.value();
  }

  // A file that reaches its size limit mid-stream: the same fatal line, after
  // every chunk's line, and the same kept file as the bytes mode's, which
  // writes all of the audio at once.
  Script script = Streaming(chunks);
  script.bytes_reply.set_audio_sample_rate(24000);
  script.bytes_reply.set_audio_content(audio);
  service_->SetScript(script);
  std::string kept_files[2];
  for (int m = 0; m < 2; ++m) {
    size_t kept = 0;
    ASSERT_NO_FATAL_FAILURE(
        ExpectWriteFailure(tmp_, kWritingModes[m], /*file_size_limit=*/300000, "file too large", kept));
    EXPECT_EQ(kept, 300000u);
    kept_files[m] = ReadFile(tmp_ + "/" + WavFiles()[0]);
  }
  EXPECT_EQ(kept_files[0], kept_files[1]);
  EXPECT_EQ(tts_test::U32At(kept_files[0], 40), audio.size());

  // The stream ends in an error after all of it: no file stays.
  ClearTmp();
  service_->SetScript(Streaming(chunks, tts::Error::Status(tts::StatusCode::kDataLoss, "cut")));
  RunResult r = Run({Addr()});
  EXPECT_EQ(r.exit_status, 1);
  ASSERT_EQ(r.lines.size(), 42u) << r.raw_stderr;
  EXPECT_EQ(r.lines[40], "Received chunk: size=32768");
  EXPECT_EQ(r.lines[41], "streaming error: receiving stream: rpc error: code = DataLoss desc = cut");
  EXPECT_TRUE(WavFiles().empty());
}

TEST_F(ClientFaults, ClientStoppedBySignalMidStreamLeavesNoFile) {
  // 640 KiB, enough for the client to have begun the file, then the service
  // holds the stream open.
  std::vector<tts_test::Chunk> chunks(20, {24000, Audio(32768)});
  Script script = Streaming(chunks);
  script.hold = true;
  service_->SetScript(script);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    ClearTmp();
    ClientProcess client = StartClient({Addr()});
    const auto all_chunks_and_a_file = [&] {
      int chunk_lines = 0;
      for (const std::string& line : StderrLinesSoFar(client)) chunk_lines += line == "Received chunk: size=32768";
      return chunk_lines == 20 && WavFiles().size() == 1;
    };
    EXPECT_TRUE(WaitFor(all_chunks_and_a_file, seconds(20)));
    ASSERT_EQ(kill(client.pid, signal_number), 0);
    int status = 0;
    EXPECT_TRUE(WaitFor([&] { return waitpid(client.pid, &status, WNOHANG) == client.pid; }, seconds(20)));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "wait status " << status;
    EXPECT_TRUE(WavFiles().empty());
  }
}

TEST_F(ClientFaults, DiskFullWhileWriting) {
#ifndef __linux__
  GTEST_SKIP() << "needs a small tmpfs mount, which this test makes only on Linux";
#else
  const std::string small = dir_ + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  tmpdir_override_ = small;
  Script script = Streaming({{24000, Audio(32768)}, {24000, Audio(32768)}});
  script.bytes_reply.set_audio_content(Audio(65536));
  service_->SetScript(script);
  for (const WritingMode& mode : kWritingModes) {
    size_t kept = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectWriteFailure(small, mode, /*file_size_limit=*/0, "no space left on device", kept));
    EXPECT_LE(kept, 16384u);  // what fitted stays, as saveWav documents
  }
#endif
}

TEST_F(ClientFaults, HangingPlayerEndedBySignal) {
  const std::string pid_file = dir_ + "/player.pid";
  SetPlayer("echo $$ > '" + pid_file + ".new' && mv '" + pid_file + ".new' '" + pid_file + "'\nexec sleep 30\n");
  service_->SetScript(Streaming({{24000, Audio(4)}}));
  ClientProcess client = StartClient({Addr()});
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(pid_file).empty(); }, seconds(10)));
  const pid_t player = static_cast<pid_t>(std::stol(ReadFile(pid_file)));
  ASSERT_GT(player, 0);
  ASSERT_EQ(kill(player, SIGTERM), 0);
  RunResult r = FinishClient(client, seconds(10));

  EXPECT_EQ(r.exit_status, 0) << r.raw_stderr;
  ASSERT_EQ(WavFiles().size(), 1u);
  ASSERT_GE(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[r.lines.size() - 2], "Playing audio file: " + tmp_ + "/" + WavFiles()[0]);
  EXPECT_EQ(r.lines.back(), "Failed to play audio: signal: terminated");
  EXPECT_LT(r.elapsed, seconds(10));
}

// Slow: the library gives up on a connection whose peer never answers the
// HTTP/2 handshake after its 20-second connection timeout.
using SlowClientFaults = ClientRunTest;

TEST_F(SlowClientFaults, SilentPeerInEachMode) {
  RawPeer silent(ServeSilence);
  std::vector<ClientProcess> clients;  // all modes at once, to wait only once
  for (const Mode& mode : Modes()) {
    std::vector<std::string> args{"-addr=" + silent.Addr()};
    args.insert(args.end(), mode.args.begin(), mode.args.end());
    clients.push_back(StartClient(args));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(Modes()[i].name);
    RunResult r = FinishClient(clients[i], seconds(30));
    ExpectFatal(r, Modes()[i].call_failure +
                       R"(rpc error: code = Unavailable desc = connection error: desc = "failed to connect )"
                       R"(to all addresses; last error: [A-Z_]+: ipv4:127\.0\.0\.1:\d+: connection attempt )"
                       R"(timed out before receiving SETTINGS frame")");
    EXPECT_GT(r.elapsed, seconds(15));
  }
  EXPECT_TRUE(WavFiles().empty());
}

}  // namespace
