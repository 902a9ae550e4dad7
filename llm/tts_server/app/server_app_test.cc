// tts_server's options: parsing, the connection limits they make, and what
// a maximum connection age does to a running server (the built binary with
// its real engines, over a unix socket, called through the client stub).

#include "llm/tts_server/app/server_app.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "llm/base/connect_probe.h"
#include "llm/tts_client/client_test_support.h"
#include "llm/tts_grpc/tts_client_stub.h"

namespace tts_server {
namespace {

using std::chrono::milliseconds;

// Checks the server's options first as data, then by their effect on a live process. Parse turns
// flag strings into ServerOptions or an EarlyExit, and the option tests pass such values, or ones
// set by hand, to the conversion and check functions and compare the results and exact error
// texts. Parsing and range checks are separate stages: a malformed number ends in the parser,
// while a well-formed value out of range is refused later. The last test starts a ServerBinary for
// each case, streams one call over a fresh channel, and judges how the call ends and which state
// the channel reaches.
std::variant<ServerOptions, tts::EarlyExit> Parse(std::vector<std::string> args) {
  // Element 0 of an argv is the program's name, so the flags under test start at index 1.
  args.insert(args.begin(), "tts_server");
  std::vector<const char*> argv;
  // The pointers borrow the strings' buffers, so args must not change after this loop. The insert
  // above has to come first: it moves strings and could leave earlier pointers stale.
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseServerOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(ServerOptions, ConnectionOptionsHaveDefaultsAndTakeValues) {
  auto defaults = Parse({});
  ASSERT_TRUE(std::holds_alternative<ServerOptions>(defaults));
  const ServerOptions& d = std::get<ServerOptions>(defaults);
  EXPECT_EQ(d.listen, "127.0.0.1:50051");
  EXPECT_EQ(d.max_connection_age, 300);
  EXPECT_EQ(d.max_connection_age_grace, 60);
  EXPECT_EQ(d.keepalive_time, 60);
  EXPECT_EQ(d.keepalive_timeout, 20);
  EXPECT_EQ(d.max_concurrent_streams, 32);
  EXPECT_EQ(d.grpc_memory_mb, 256);

  // The spellings are mixed on purpose: one dash or two, and the value after "=" or as the next
  // argument.
  auto set = Parse({"-listen=0.0.0.0:50051", "-max_connection_age=0.5", "--max_connection_age_grace=2",
                    "-keepalive_time", "30", "-keepalive_timeout=5"});
  ASSERT_TRUE(std::holds_alternative<ServerOptions>(set));
  const ServerOptions& s = std::get<ServerOptions>(set);
  EXPECT_EQ(s.listen, "0.0.0.0:50051");
  // 0.5 is exact in binary, so comparing doubles with EXPECT_EQ holds here.
  EXPECT_EQ(s.max_connection_age, 0.5);
  EXPECT_EQ(s.max_connection_age_grace, 2);
  EXPECT_EQ(s.keepalive_time, 30);
  EXPECT_EQ(s.keepalive_timeout, 5);
}

TEST(ServerOptions, MalformedConnectionOptionsAreCommandLineErrors) {
  // A word, an empty value and a number with a unit suffix: the whole value has to read as a
  // number, so "1s" is not taken as 1.
  for (const char* arg : {"-max_connection_age=soon", "-keepalive_time=", "-max_connection_age_grace=1s"}) {
    SCOPED_TRACE(arg);
    auto parsed = Parse({arg});
    ASSERT_TRUE(std::holds_alternative<tts::EarlyExit>(parsed));
    EXPECT_EQ(std::get<tts::EarlyExit>(parsed).status, 2);
  }
  // Help also comes back as an EarlyExit, so a caller has one path for every case where the server
  // should not start; the usage is in stderr_text.
  auto help = Parse({"-h"});
  ASSERT_TRUE(std::holds_alternative<tts::EarlyExit>(help));
  EXPECT_NE(std::get<tts::EarlyExit>(help).stderr_text.find("-max_connection_age"), std::string::npos);
}

// Fills ServerOptions directly, without the parser, so that a test can pass NaN or a single bad
// number. The first four parameters are all doubles in seconds, so swapped arguments would compile
// unnoticed. Fields not named here keep their defaults.
ServerOptions Connections(double age, double grace, double keepalive_time, double keepalive_timeout,
                          int64_t streams = 32, int64_t memory_mb = 256) {
  ServerOptions options;
  options.max_concurrent_streams = streams;
  options.grpc_memory_mb = memory_mb;
  options.max_connection_age = age;
  options.max_connection_age_grace = grace;
  options.keepalive_time = keepalive_time;
  options.keepalive_timeout = keepalive_timeout;
  return options;
}

TEST(ServerOptions, ConnectionLimitsInMilliseconds) {
  // The 0.25 shows that fractions of a second survive the conversion: 0.25 s becomes 250 ms, not
  // 0.
  tts::Result<ConnectionLimits> limits = ConnectionLimitsFrom(Connections(300, 0.25, 60, 1));
  ASSERT_TRUE(limits.ok()) << limits.error().text();
  EXPECT_EQ(limits->max_age, milliseconds(300000));
  EXPECT_EQ(limits->max_age_grace, milliseconds(250));
  EXPECT_EQ(limits->keepalive_time, milliseconds(60000));
  EXPECT_EQ(limits->keepalive_timeout, milliseconds(1000));
  EXPECT_EQ(limits->max_concurrent_streams, 32);
  // Megabytes become bytes by a shift of 20 bits: 256 gives 268435456. The size_t operand makes
  // the shift happen in the type of a size, not in int.
  EXPECT_EQ(limits->memory_bytes, size_t{256} << 20);
  // 0 turns the age limit off.
  limits = ConnectionLimitsFrom(Connections(0, 0, 1, 1));
  ASSERT_TRUE(limits.ok()) << limits.error().text();
  EXPECT_EQ(limits->max_age, milliseconds(0));
}

TEST(ServerOptions, ConnectionLimitsOutOfRangeAreRefused) {
  struct Case {
    ServerOptions options;
    std::string error;
  };
  // NaN compares false with every number, so a check written as "below the minimum or above the
  // maximum" would let it through. Its case below expects the ordinary range error.
  const double nan = std::nan("");
  // Each case spoils one value of an otherwise valid set, so the error can only come from that
  // value. An age of 0.0001 s is 0.1 ms, which in whole milliseconds would be 0 and so mean "no
  // limit"; that is why ages between 0 and 0.001 have an error of their own.
  const Case cases[] = {
      {Connections(-1, 60, 60, 20), "max_connection_age must be between 0 and 86400 seconds"},
      {Connections(nan, 60, 60, 20), "max_connection_age must be between 0 and 86400 seconds"},
      {Connections(86401, 60, 60, 20), "max_connection_age must be between 0 and 86400 seconds"},
      {Connections(0.0001, 60, 60, 20), "max_connection_age must be 0 or at least 0.001 seconds"},
      {Connections(300, -0.5, 60, 20), "max_connection_age_grace must be between 0 and 86400 seconds"},
      {Connections(300, 60, 0, 20), "keepalive_time must be between 1 and 86400 seconds"},
      {Connections(300, 60, 60, 0.5), "keepalive_timeout must be between 1 and 86400 seconds"},
      {Connections(300, 60, 60, 20, 0, 256), "max_concurrent_streams must be between 1 and 10000"},
      {Connections(300, 60, 60, 20, 32, 8), "grpc_memory_mb must be between 16 and 65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    tts::Result<ConnectionLimits> limits = ConnectionLimitsFrom(c.options);
    ASSERT_FALSE(limits.ok());
    EXPECT_EQ(limits.error().text(), c.error);
  }
}

// Every default is written once: the command line's are the options'
// own, and those the components have come from them unchanged.
TEST(ServerOptions, DefaultsAreTheComponentsOwn) {
  auto parsed = Parse({});
  ASSERT_TRUE(std::holds_alternative<ServerOptions>(parsed));
  const ServerOptions& d = std::get<ServerOptions>(parsed);
  const ServerOptions o;
  EXPECT_EQ(d.max_text_bytes, o.max_text_bytes);
  EXPECT_EQ(d.max_queue, o.max_queue);
  EXPECT_EQ(d.max_live_sessions_per_peer, o.max_live_sessions_per_peer);
  EXPECT_EQ(d.live_idle_timeout, o.live_idle_timeout);
  EXPECT_EQ(d.workers, o.workers);
  EXPECT_EQ(d.http_listen, o.http_listen);
  EXPECT_EQ(d.http_write_timeout, o.http_write_timeout);
  EXPECT_EQ(d.grpc_memory_mb, o.grpc_memory_mb);
  // An Error is true when it holds a failure, so this asks that the defaults pass the server's own
  // check.
  EXPECT_FALSE(CheckServerOptions(d)) << CheckServerOptions(d).text();

  const CoreConfig core;
  // The cast puts both sides in size_t, which avoids a comparison between signed and unsigned
  // values.
  EXPECT_EQ(static_cast<size_t>(d.max_text_bytes), core.max_text_bytes);
  EXPECT_EQ(d.max_queue, core.max_queue);
  EXPECT_EQ(d.max_live_sessions_per_connection, core.max_live_sessions_per_connection);
  EXPECT_EQ(d.max_live_sessions_per_peer, core.max_live_sessions_per_peer);
  // The option is in seconds and the core's timeout counts milliseconds, hence the factor of 1000.
  EXPECT_EQ(d.live_idle_timeout * 1000, static_cast<double>(core.live_idle_timeout.count()));
  tts::Result<http::HttpDoorOptions> door = HttpDoorOptionsFrom(d);
  ASSERT_TRUE(door.ok()) << door.error().text();
  // The door options built from the parsed defaults are compared with a default-constructed set,
  // so a slip in converting a timeout's unit would show here as well as a differing default.
  const http::HttpDoorOptions door_defaults;
  EXPECT_EQ(door->listen, door_defaults.listen);
  EXPECT_EQ(door->max_connections_per_client, door_defaults.max_connections_per_client);
  EXPECT_EQ(door->max_header_bytes, door_defaults.max_header_bytes);
  EXPECT_EQ(door->max_header_lines, door_defaults.max_header_lines);
  EXPECT_EQ(door->header_timeout, door_defaults.header_timeout);
  EXPECT_EQ(door->body_timeout, door_defaults.body_timeout);
  EXPECT_EQ(door->idle_timeout, door_defaults.idle_timeout);
  EXPECT_EQ(door->write_timeout, door_defaults.write_timeout);
  tts::Result<ConnectionLimits> limits = ConnectionLimitsFrom(d);
  ASSERT_TRUE(limits.ok()) << limits.error().text();
  EXPECT_EQ(limits->max_concurrent_streams, ConnectionLimits{}.max_concurrent_streams);
  EXPECT_EQ(limits->memory_bytes, ConnectionLimits{}.memory_bytes);
}

// The parts' settings come from the options as given, after the one
// check; a bad option gives the check's error and no settings.
TEST(ServerOptions, ServiceSettingsCarryTheOptions) {
  auto parsed = Parse({"-workers=3", "-max_queue=5", "-max_text_bytes=900", "-live_idle_timeout=2.5",
                       "-stall_timeout=7", "-max_audio_seconds=30", "-http_listen=127.0.0.1:0", "-keepalive_time=9"});
  ASSERT_TRUE(std::holds_alternative<ServerOptions>(parsed));
  tts::Result<ServiceSettings> settings = ServiceSettingsFrom(std::get<ServerOptions>(parsed));
  ASSERT_TRUE(settings.ok()) << settings.error().text();
  EXPECT_EQ(settings->workers, 3);
  EXPECT_EQ(settings->core.max_queue, 5);
  EXPECT_EQ(settings->core.max_text_bytes, 900u);
  // Seconds with a fraction arrive as whole milliseconds: 2.5 becomes 2500.
  EXPECT_EQ(settings->core.live_idle_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(settings->grpc.stall_timeout, std::chrono::milliseconds(7000));
  EXPECT_EQ(settings->grpc.max_audio_seconds, 30);
  EXPECT_EQ(settings->grpc.normalization, Normalization::kOff);  // the seed's calls read their text as sent
  EXPECT_EQ(settings->limits.keepalive_time, std::chrono::milliseconds(9000));

  for (const auto& [flag, mode] :
       {std::pair{"-normalization=auto", Normalization::kAuto}, std::pair{"-normalization=off", Normalization::kOff}}) {
    auto with_mode = Parse({flag});
    ASSERT_TRUE(std::holds_alternative<ServerOptions>(with_mode)) << flag;
    auto mode_settings = ServiceSettingsFrom(std::get<ServerOptions>(with_mode));
    ASSERT_TRUE(mode_settings.ok()) << mode_settings.error().text();
    EXPECT_EQ(mode_settings->grpc.normalization, mode) << flag;
  }
  // -lexicon is given once per file, in order of precedence.
  auto with_lexicons = Parse({"-lexicon=/etc/a.lex", "-lexicon", "b.pls"});
  ASSERT_TRUE(std::holds_alternative<ServerOptions>(with_lexicons));
  // Vector equality checks the order too: a repeated flag appends to the list and does not replace
  // the earlier value.
  EXPECT_EQ(std::get<ServerOptions>(with_lexicons).lexicons, (std::vector<std::string>{"/etc/a.lex", "b.pls"}));
  // The parser takes any word for the mode; it is the settings step that refuses an unknown one.
  auto bad_mode = Parse({"-normalization=loud"});
  ASSERT_TRUE(std::holds_alternative<ServerOptions>(bad_mode));
  auto bad_settings = ServiceSettingsFrom(std::get<ServerOptions>(bad_mode));
  ASSERT_FALSE(bad_settings.ok());
  EXPECT_EQ(bad_settings.error().text(), "normalization must be off or auto");
  // This still reads the settings of the first parse, so it must stay above the assignment further
  // down that reuses the variable.
  ASSERT_TRUE(settings->http.has_value());
  EXPECT_EQ(settings->http->listen, "127.0.0.1:0");

  // An empty address is a valid value that turns the HTTP door off, and the optional settings for
  // it then stay unset.
  auto without_door = Parse({"-http_listen="});
  ASSERT_TRUE(std::holds_alternative<ServerOptions>(without_door));
  settings = ServiceSettingsFrom(std::get<ServerOptions>(without_door));
  ASSERT_TRUE(settings.ok()) << settings.error().text();
  EXPECT_FALSE(settings->http.has_value());

  ServerOptions bad;
  bad.workers = 0;
  settings = ServiceSettingsFrom(bad);
  ASSERT_FALSE(settings.ok());
  // The text is compared with the check's own, not with a literal, to show that the error is
  // passed on unchanged.
  EXPECT_EQ(settings.error().text(), CheckServerOptions(bad).text());
}

// One check says what is wrong with a set of options, before anything
// starts: the first option out of range, by name.
TEST(ServerOptions, CheckNamesTheFirstOptionOutOfRange) {
  struct Case {
    // An edit applied to a fresh set of defaults, so a case names only what it breaks.
    std::function<void(ServerOptions&)> set;
    std::string error;
  };
  const Case cases[] = {
      {[](ServerOptions& o) { o.max_text_bytes = 0; }, "max_text_bytes must be between 1 and 1048576"},
      {[](ServerOptions& o) { o.max_queue = -1; }, "max_queue must be 0 or more"},
      {[](ServerOptions& o) { o.max_live_sessions_per_peer = -1; }, "max_live_sessions_per_peer must be 0 or more"},
      {[](ServerOptions& o) { o.workers = 0; }, "workers must be between 1 and 1024"},
      {[](ServerOptions& o) { o.live_idle_timeout = 0; },
       "live_idle_timeout must be more than 0 and at most 86400 seconds"},
      {[](ServerOptions& o) { o.keepalive_time = 0; }, "keepalive_time must be between 1 and 86400 seconds"},
      {[](ServerOptions& o) { o.http_header_timeout = 0; },
       "http_header_timeout must be between 0.01 and 3600 seconds"},
      {[](ServerOptions& o) {
         // Two options are wrong at once. The queue is checked before the workers, so only its
         // error is reported; reordering the checks would change this result.
         o.max_queue = -1;
         o.workers = 0;
       },
       "max_queue must be 0 or more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ServerOptions options;
    c.set(options);
    const tts::Error err = CheckServerOptions(options);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
  }
}

// English prose of about `length` bytes.
std::string Prose(size_t length) {
  // Adds whole 80-byte blocks until the length is reached, so the result can run over by up to 79
  // bytes: 600 gives 640 and 1500 gives 1520. A length of 0 gives an empty string.
  std::string text;
  while (text.size() < length)
    text += "The birch canoe slid on the smooth planks. Rice is often served in round bowls. ";
  return text;
}

// The built tts_server on a unix socket in a directory of its own; killed
// and removed on destruction.
class ServerBinary {
 public:
  // A constructor cannot return a failure, so every failed start leaves pid_ at -1; callers must
  // test ok() before they use the server.
  explicit ServerBinary(const std::vector<std::string>& extra_args) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tts_srv_age.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    socket_ = dir_ + "/tts.sock";
    // The HTTP door is turned off so that the server needs no TCP port, and the output goes into
    // the directory that is removed later. The case's own flags follow these.
    std::vector<std::string> argv{TTS_SERVER_BINARY, "-listen=unix:" + socket_, "-http_listen=", "-output_dir=" + dir_};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    tts_test::SpawnIo io;
    io.out_path = dir_ + "/server.log";
    pid_ = tts_test::Spawn(argv, {"PATH=/usr/bin:/bin", "TMPDIR=" + dir_}, io);
    // Connecting, rather than looking for the socket file, shows that the server is really
    // listening. If 10 s pass without that, Kill resets pid_ and ok() turns false, while the log
    // stays readable for the failure message.
    if (pid_ > 0 && !tts_test::WaitFor([&] { return tts::ConnectUnix(socket_) == 0; }, milliseconds(10000))) {
      Kill();
    }
  }
  ~ServerBinary() {
    // The process has to be gone before its directory is removed, or it could still write there
    // during the removal. An empty dir_ means that mkdtemp failed and there is nothing to remove.
    Kill();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool ok() const { return pid_ > 0; }
  std::string Target() const { return "unix:" + socket_; }
  std::string Log() const { return tts_test::ReadFile(dir_ + "/server.log"); }

 private:
  void Kill() {
    // Makes a second call harmless, as when a failed start is followed by the destructor. It also
    // keeps -1 away from kill, where it would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Reaps the child; without this it would remain a zombie until the test program ends.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string dir_, socket_;
  pid_t pid_ = -1;
};

// A connection older than -max_connection_age is told to go away: the call
// in flight on it goes on within the grace period, and the connection closes
// after it (the channel falls back to IDLE); a call that outlives the grace
// period is cut. Without the limit the connection stays. The client reads
// slowly, so that its call outlasts the age whatever the machine's speed.
TEST(ServerConnectionAge, OldConnectionsCloseAfterTheirCallsWithinTheGrace) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    milliseconds read_pause;  // after each message
    bool call_completes;
    grpc_connectivity_state after_call;
  };
  const Case cases[] = {
      {"age with ample grace",
       {"-max_connection_age=0.5", "-max_connection_age_grace=30"},
       milliseconds(0),
       true,
       GRPC_CHANNEL_IDLE},
      {"age with short grace",
       {"-max_connection_age=0.5", "-max_connection_age_grace=0.5"},
       milliseconds(15),
       false,
       GRPC_CHANNEL_IDLE},
      {"no age limit", {"-max_connection_age=0"}, milliseconds(15), true, GRPC_CHANNEL_READY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since the flags are read at start. It is declared before the
    // channel and stream, so these are destroyed first and the client is finished when the server
    // is killed.
    ServerBinary server(c.args);
    ASSERT_TRUE(server.ok()) << server.Log();
    auto channel = grpc::CreateChannel(server.Target(), grpc::InsecureChannelCredentials());
    auto stub = tts_grpc::NewTTSServiceClient(channel);
    grpc::ClientContext context;
    // Bounds the whole call, so that a server which stops sending fails the test instead of
    // hanging it.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    tts_grpc::GenerateTTSRequest request;
    // The cases that pause after each message get less text, since the pauses already stretch the
    // call; the one without a pause relies on a longer text to outlast the age.
    request.set_input_text(Prose(c.read_pause.count() > 0 ? 600 : 1500));
    request.set_voice_model("am_adam");
    const auto started = std::chrono::steady_clock::now();
    auto stream = stub->GenerateTTSStream(context, request);
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    int messages = 0;
    tts::Error end;
    // Recv reports a normal end as an error too, EndOfStream, so this loop has one exit and `end`
    // then says whether the call finished or was cut.
    for (;;) {
      auto message = (*stream)->Recv();
      if (!message.ok()) {
        end = message.error();
        break;
      }
      ++messages;
      std::this_thread::sleep_for(c.read_pause);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // Guards the test's premise: a call shorter than the 500 ms age, here with 100 ms to spare,
    // would prove nothing about old connections.
    EXPECT_GT(took, std::chrono::milliseconds(600)) << "the call ended before the connection was old";
    if (c.call_completes && !end.Is(tts::EndOfStream())) {
      // gRPC 1.51 closes an aged connection as soon as its last call's final
      // bytes are handed to the kernel, and a client still reading can then
      // lose the tail ("Broken pipe"). The grace still held if the service
      // finished the call: its log says so, and most of the audio arrived.
      EXPECT_EQ(end.text(), "rpc error: code = Unavailable desc = Broken pipe");
      EXPECT_GT(messages, 150);
      // The log is polled because the client can see the broken pipe before the server has written
      // the call's line. This server receives just one call, so the two searches cannot match
      // different calls.
      EXPECT_TRUE(tts_test::WaitFor(
          [&] {
            return server.Log().find("GenerateTTSStream voice=\"am_adam\"") != std::string::npos &&
                   server.Log().find(" status=OK") != std::string::npos;
          },
          milliseconds(3000)))
          << server.Log();
    } else if (c.call_completes) {
      EXPECT_GT(messages, 50);
    } else {
      EXPECT_FALSE(end.Is(tts::EndOfStream())) << "the call outlived the grace period";
      // The cut comes about 1 s after the connection is made, 0.5 s of age plus 0.5 s of grace,
      // and has to reach the client as Unavailable, not as its own 60 s deadline running out.
      EXPECT_EQ(end.code(), tts::StatusCode::kUnavailable) << end.text();
    }
    // GetState(false) only reads the state; passing true would ask an idle channel to connect
    // again and could hide the IDLE that is expected. The state is polled because the close can
    // reach the channel a little after the call's end.
    EXPECT_TRUE(tts_test::WaitFor([&] { return channel->GetState(false) == c.after_call; }, milliseconds(3000)))
        << "channel state " << channel->GetState(false);
  }
}

}  // namespace
}  // namespace tts_server
