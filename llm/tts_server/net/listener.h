#ifndef LLM_TTS_SERVER_NET_LISTENER_H_
#define LLM_TTS_SERVER_NET_LISTENER_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "llm/base/error.h"

namespace tts_server {

// Listening sockets of the server's own, for both doors: the gRPC door's
// connections are accepted here and handed to the RPC server; the HTTP door
// takes the sockets and accepts on them in its event loop. gRPC closes its listener only in the shutdown that also ends
// its connections; with ours the service stops taking connections the moment
// it begins to stop, so a proxy passes new calls to another replica while
// calls in flight finish here.
class Listener {
 public:
  // Receives each accepted connection: `fd` is the connection (owned by the
  // callee from then on), `listener_fd` the socket it came in on. Runs on the
  // accepting thread.
  using Handler = std::function<void(int listener_fd, int fd)>;

  // Binds and listens on `listen`: "host:port" or "[v6]:port" (every address
  // the host resolves to; port 0 picks a free one; a wildcard IPv6 address
  // takes IPv4 too), or "unix:PATH" / "unix://PATH" (a stale socket file
  // there is replaced; no other kind of file is). Fails with the system's
  // reason in lower case ("address already in use", "no such file or
  // directory", the resolver's message) or "unsupported address". Takes no
  // connection until Start.
  static tts::Result<std::unique_ptr<Listener>> Open(std::string_view listen);

  // Closes the sockets if still open.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The TCP port listened on; 0 for a unix socket.
  int port() const { return port_; }

  // Starts a thread that accepts connections (close-on-exec) and hands each
  // to `handle`. Call at most once.
  void Start(Handler handle);

  // Hands the listening sockets (close-on-exec, non-blocking) to a caller
  // that accepts on them itself, in an event loop, and closes them; from
  // then on the listener holds none. Instead of Start.
  std::vector<int> TakeSockets();

  // Stops accepting and closes the listening sockets: from its return,
  // connection attempts are refused; connections already handed over are
  // not touched. Removes the unix socket file. Thread-safe; later calls do
  // nothing.
  void Close();

 private:
  Listener() = default;
  void AcceptLoop();

  std::vector<int> fds_;
  std::string unix_path_;  // the socket file to remove, if any
  int port_ = 0;
  int wake_[2] = {-1, -1};  // written by Close to end the accepting thread
  Handler handle_;
  std::thread accepting_;
  std::once_flag closed_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_NET_LISTENER_H_
