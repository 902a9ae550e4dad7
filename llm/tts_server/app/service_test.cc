/*
 * Runs whole services on a unix socket in a fresh temporary directory and probes their addresses
 * from outside. The fixture keeps the settings, synthesizer and logger, so a test edits settings_
 * and may call Start more than once. One test makes the last part fail and checks that the earlier
 * ones let go; the other checks the order of a stop. The connect probes return 0 when something
 * listens.
 */
#include "llm/tts_server/app/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "llm/base/connect_probe.h"
#include "llm/tts_server/synthesis/synthesizer.h"
#include "llm/tts_server/testing/in_process_workers.h"
#include "llm/tts_server/testing/scripted_engine.h"

namespace tts_server {
namespace {

using std::chrono::milliseconds;
using testing_support::ScriptedEngine;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tts_service_test.XXXXXX";
    // mkdtemp writes the unique name over the X's, so pattern has to be a writable array.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    settings_.listen = "unix:" + dir_ + "/tts.sock";
    settings_.grpc.output_dir = dir_;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  tts::Result<std::unique_ptr<Service>> Start() {
    return Service::Start(settings_, testing_support::InProcessWorkers(synthesizer_), log_);
  }

  std::string dir_;
  ServiceSettings settings_;
  Synthesizer synthesizer_{std::make_unique<ScriptedEngine>(), std::make_unique<ScriptedEngine>()};
  tts::Logger log_{[](std::string_view) {}, [] { return std::tm{}; }, [](int) {}};
};

// A part that cannot start fails the whole start with its cause, and the
// parts started before it are stopped again: their addresses are free for
// the next start.
TEST_F(ServiceTest, AStartThatFailsStopsWhatItHadStarted) {
  // Keeps a loopback port taken so that the HTTP door, the last part to start, fails once the
  // pool, the core and the gRPC door are up.
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  // No port was set, so the kernel chose one at bind; getsockname reads which.
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  settings_.http = http::HttpDoorOptions{};
  settings_.http->listen = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  tts::Result<std::unique_ptr<Service>> failed = Start();
  // Frees the port for the second start below; closing before the assertions also means that a
  // failed one leaks no descriptor.
  close(taken);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text().find("in use"), std::string::npos) << failed.error().text();
  EXPECT_NE(tts::ConnectUnix(dir_ + "/tts.sock"), 0) << "the gRPC door still listens";

  // The same settings again: this works only if the failed start left nothing holding the socket
  // path.
  tts::Result<std::unique_ptr<Service>> started = Start();
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_EQ(tts::ConnectUnix(dir_ + "/tts.sock"), 0);
  ASSERT_NE((*started)->http(), nullptr);
  EXPECT_EQ(tts::ConnectTcp("127.0.0.1", (*started)->http()->port()), 0);
}

// A stop refuses new calls from both doors before it says so, then closes
// both doors; Wait returns once it has.
TEST_F(ServiceTest, AStopRefusesCallsBeforeItSaysSoThenClosesBothDoors) {
  settings_.http = http::HttpDoorOptions{};
  settings_.http->listen = "127.0.0.1:0";
  tts::Result<std::unique_ptr<Service>> started = Start();
  ASSERT_TRUE(started.ok()) << started.error().text();
  Service& service = **started;
  const int http_port = service.http()->port();
  // Starts false, so the test also fails if Stop does not call the function.
  bool stopping_when_said = false;
  service.Stop(milliseconds(1000), [&] { stopping_when_said = service.core().stopping(); });
  service.Wait();
  EXPECT_TRUE(stopping_when_said);
  EXPECT_NE(tts::ConnectTcp("127.0.0.1", http_port), 0) << "the HTTP door still listens";
  EXPECT_NE(tts::ConnectUnix(dir_ + "/tts.sock"), 0) << "the gRPC door still listens";
}

}  // namespace
}  // namespace tts_server
