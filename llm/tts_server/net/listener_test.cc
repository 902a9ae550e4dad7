/*
 * Exercises the listener against real loopback and Unix sockets, with a temporary directory per
 * test for socket files. Connections flow from the accepting thread into Accepted, where the test
 * thread waits for them and uses them as the server's end. The cases cover addresses that must be
 * refused, what closing does to new and existing connections, and when an existing socket file may
 * be replaced.
 */
#include "llm/tts_server/net/listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "llm/base/connect_probe.h"

namespace tts_server {
namespace {

// Connections handed over by a listener, collected for the test.
class Accepted {
 public:
  ~Accepted() {
    // The handler is given ownership of each connection, so closing them falls to this collector.
    for (int fd : fds_) close(fd);
  }

  Listener::Handler Handler() {
    // The lambda keeps a pointer to this object, which must therefore stay alive while the
    // listener can still accept.
    return [this](int, int fd) {
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      changed_.notify_all();
    };
  }

  // The `n`th connection handed over (from 1), or -1 if none came in 5 s.
  int Wait(size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate looks at the stored count, so a connection that arrived before the wait began
    // is found at once.
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return fds_.size() >= n; })) return -1;
    return fds_[n - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> fds_;
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/listener_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string dir_;
};

TEST_F(ListenerTest, RefusesWhatItCannotListenOn) {
  // Stays open through the loop below, which keeps its port taken for the first case.
  auto busy = Listener::Open("127.0.0.1:0");
  ASSERT_TRUE(busy.ok()) << busy.error().text();
  const std::string file = dir_ + "/not-a-socket";
  std::ofstream(file) << "keep me";
  // The last path is 201 bytes long, more than the 108 that sun_path holds on Linux.
  const struct {
    std::string listen;
    std::string error;
  } cases[] = {
      {"127.0.0.1:" + std::to_string((*busy)->port()), "address already in use"},
      {"unix:/nonexistent-dir/tts.sock", "no such file or directory"},
      {"unix:" + file, "address already in use"},
      {"unix:", "unsupported address"},
      {"127.0.0.1", "unsupported address"},
      {"unix:/" + std::string(200, 'x'), "file name too long"},
  };
  for (const auto& c : cases) {
    auto listener = Listener::Open(c.listen);
    ASSERT_FALSE(listener.ok()) << c.listen;
    EXPECT_EQ(listener.error().text(), c.error) << c.listen;
  }
  std::ifstream kept(file);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep me") << "a file that is not a socket was replaced";
}

// Close refuses new connections at once and leaves those already handed
// over working.
TEST_F(ListenerTest, CloseRefusesNewConnectionsAndKeepsAcceptedOnes) {
  auto listener = Listener::Open("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  const int port = (*listener)->port();
  ASSERT_GT(port, 0);
  Accepted accepted;
  (*listener)->Start(accepted.Handler());
  int client = -1;
  ASSERT_EQ(tts::ConnectTcp("127.0.0.1", port, &client), 0);
  const int served = accepted.Wait(1);
  ASSERT_GE(served, 0);

  (*listener)->Close();
  // Checked without a retry: the refusal must hold as soon as Close has returned.
  EXPECT_EQ(tts::ConnectTcp("127.0.0.1", port), ECONNREFUSED);
  ASSERT_EQ(write(served, "hi", 2), 2);
  char buffer[2] = {};
  EXPECT_EQ(read(client, buffer, sizeof buffer), 2);
  EXPECT_EQ(std::string(buffer, 2), "hi");
  close(client);
  (*listener)->Close();  // again: nothing to do
}

TEST_F(ListenerTest, UnixSocketReplacesAStaleOneAndRefusesALiveOne) {
  const std::string path = dir_ + "/tts.sock";
  const std::string listen = "unix:" + path;
  {
    // A server that ended without removing its socket: nothing answers there.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Closing a bound Unix socket leaves its file behind, which is what makes it stale.
    close(stale);
    ASSERT_EQ(tts::ConnectUnix(path), ECONNREFUSED);
  }
  auto live = Listener::Open("unix://" + path);
  ASSERT_TRUE(live.ok()) << live.error().text();
  Accepted accepted;
  (*live)->Start(accepted.Handler());
  EXPECT_EQ(tts::ConnectUnix(path), 0);
  EXPECT_GE(accepted.Wait(1), 0);

  auto second = Listener::Open(listen);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "address already in use");
  // The failed second Open must neither remove nor replace the file the first listener is bound
  // to.
  EXPECT_EQ(tts::ConnectUnix(path), 0) << "the live server lost its socket";

  (*live)->Close();
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file was left behind";
}

}  // namespace
}  // namespace tts_server
