#include "llm/tts_server/net/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "llm/base/spawn.h"

namespace tts_server {
namespace {

[[maybe_unused]] void SetCloseOnExec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A socket that is close-on-exec from birth where the system can make one
// so (a child spawned between socket() and fcntl() would otherwise hold
// it; the spawning helper closes such strays too).
int NewSocket(int family) {
#if defined(SOCK_CLOEXEC)
  return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  const int fd = socket(family, SOCK_STREAM, 0);
  if (fd >= 0) SetCloseOnExec(fd);
  return fd;
#endif
}

// The next connection waiting on `listener`, close-on-exec and
// non-blocking; -1 with errno as accept sets it.
int AcceptConnection(int listener) {
#if defined(__linux__)
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
  const int fd = accept(listener, nullptr, nullptr);
  if (fd >= 0) {
    SetCloseOnExec(fd);
    SetNonBlocking(fd);
  }
  return fd;
#endif
}

// One address to listen on.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// A socket listening on `endpoint`, or minus the errno of the step that
// failed.
int ListenOn(const Endpoint& endpoint, bool v6_only) {
  const sockaddr* address = reinterpret_cast<const sockaddr*>(&endpoint.address);
  const int fd = NewSocket(address->sa_family);
  if (fd < 0) return -errno;
  const int on = 1;
  if (address->sa_family != AF_UNIX) {
    // A restarted server can listen again while connections of its
    // predecessor linger in TIME_WAIT. (Two listeners on one port are still
    // refused: that would take SO_REUSEPORT.)
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Accepted connections inherit it: small messages go out at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  if (address->sa_family == AF_INET6) {
    const int only = v6_only ? 1 : 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (bind(fd, address, endpoint.length) != 0 || listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    close(fd);
    return -err;
  }
  SetNonBlocking(fd);
  return fd;
}

int PortOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

void SetPort(Endpoint& endpoint, int port) {
  if (endpoint.address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&endpoint.address)->sin_port = htons(static_cast<uint16_t>(port));
  } else if (endpoint.address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&endpoint.address)->sin6_port = htons(static_cast<uint16_t>(port));
  }
}

bool IsWildcard(const Endpoint& endpoint) {
  if (endpoint.address.ss_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&endpoint.address)->sin6_addr;
  return std::memcmp(&a, &in6addr_any, sizeof a) == 0;
}

// The addresses "host:port" resolves to, each once.
tts::Result<std::vector<Endpoint>> Resolve(std::string_view listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == listen.size()) return tts::Error::New("unsupported address");
  std::string host(listen.substr(0, colon));
  const std::string port(listen.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return tts::Error::New(tts::LowerCaseStart(gai_strerror(rc)));
  }
  std::vector<Endpoint> endpoints;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    Endpoint e;
    std::memcpy(&e.address, a->ai_addr, a->ai_addrlen);
    e.length = a->ai_addrlen;
    const bool seen = std::ranges::any_of(endpoints, [&](const Endpoint& other) {
      return other.length == e.length && std::memcmp(&other.address, &e.address, e.length) == 0;
    });
    if (!seen) endpoints.push_back(e);
  }
  freeaddrinfo(found);
  if (endpoints.empty()) return tts::Error::New("unsupported address");
  return endpoints;
}

}  // namespace

tts::Result<std::unique_ptr<Listener>> Listener::Open(std::string_view listen) {
  std::unique_ptr<Listener> listener(new Listener());
  if (listen.starts_with("unix:")) {
    std::string_view path = listen.substr(listen.starts_with("unix://") ? 7 : 5);
    Endpoint e;
    sockaddr_un& address = *reinterpret_cast<sockaddr_un*>(&e.address);
    address.sun_family = AF_UNIX;
    if (path.empty()) return tts::Error::New("unsupported address");
    if (path.size() >= sizeof address.sun_path) return tts::Error::New(tts::ErrnoText(ENAMETOOLONG));
    std::memcpy(address.sun_path, path.data(), path.size());
    e.length = sizeof address;
    const std::string file(path);
    struct stat st;
    if (lstat(file.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      // Left by a server that is gone (nothing answers on it): replace it.
      // A live server keeps its socket.
      const int probe = NewSocket(AF_UNIX);
      const bool live = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address), e.length) == 0;
      const int err = errno;
      if (probe >= 0) close(probe);
      if (live) return tts::Error::New(tts::ErrnoText(EADDRINUSE));
      if (err == ECONNREFUSED) unlink(file.c_str());
    }
    const int fd = ListenOn(e, false);
    if (fd < 0) return tts::Error::New(tts::ErrnoText(-fd));
    listener->fds_.push_back(fd);
    listener->unix_path_ = file;
  } else {
    tts::Result<std::vector<Endpoint>> endpoints = Resolve(listen);
    if (!endpoints.ok()) return endpoints.error();
    const bool has_v4 =
        std::ranges::any_of(*endpoints, [](const Endpoint& e) { return e.address.ss_family == AF_INET; });
    int first_failure = 0;
    for (Endpoint& e : *endpoints) {
      // Port 0: every address gets the port the first one was given.
      if (listener->port_ != 0) SetPort(e, listener->port_);
      const int fd = ListenOn(e, has_v4 || !IsWildcard(e));
      if (fd < 0) {
        // A host may name an address this machine does not have (::1
        // without IPv6); any other failure, such as a port in use, is fatal.
        if (-fd != EADDRNOTAVAIL && -fd != EAFNOSUPPORT) return tts::Error::New(tts::ErrnoText(-fd));
        if (first_failure == 0) first_failure = -fd;
        continue;
      }
      listener->fds_.push_back(fd);
      if (listener->port_ == 0) listener->port_ = PortOf(fd);
    }
    if (listener->fds_.empty()) return tts::Error::New(tts::ErrnoText(first_failure));
  }
  tts::Result<std::pair<int, int>> wake = tts::MakePipe();
  if (!wake.ok()) return wake.error();
  listener->wake_[0] = wake->first;
  listener->wake_[1] = wake->second;
  return listener;
}

Listener::~Listener() { Close(); }

void Listener::Start(Handler handle) {
  handle_ = std::move(handle);
  accepting_ = std::thread([this] { AcceptLoop(); });
}

std::vector<int> Listener::TakeSockets() { return std::exchange(fds_, {}); }

void Listener::AcceptLoop() {
  std::vector<pollfd> polled;
  for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
  polled.push_back({wake_[0], POLLIN, 0});
  int pause_ms = -1;  // after running out of descriptors or memory: try again later
  for (;;) {
    if (poll(polled.data(), polled.size(), pause_ms) < 0) {
      // EINTR, or a lack of kernel memory: try again (later).
      if (errno != EINTR) pause_ms = 100;
      continue;
    }
    if (polled.back().revents != 0) return;
    pause_ms = -1;
    for (size_t i = 0; i + 1 < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      for (;;) {
        const int fd = AcceptConnection(polled[i].fd);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          // EMFILE and the like leave the connection waiting; polling again
          // at once would spin.
          if (errno != EAGAIN && errno != EWOULDBLOCK) pause_ms = 100;
          break;
        }
        handle_(polled[i].fd, fd);
      }
    }
  }
}

void Listener::Close() {
  std::call_once(closed_, [this] {
    if (accepting_.joinable()) {
      const char byte = 0;
      while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
      }
      accepting_.join();
    }
    for (int fd : fds_) close(fd);
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
    if (!unix_path_.empty()) unlink(unix_path_.c_str());
  });
}

}  // namespace tts_server
