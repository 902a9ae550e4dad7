#ifndef LLM_BASE_CONNECT_PROBE_H_
#define LLM_BASE_CONNECT_PROBE_H_

// Probes, for tests and benchmarks, of whether something accepts
// connections at an address (one blocking connection attempt each), and a
// port where nothing does.
// Thread-safe.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace tts {

// A loopback port that was free a moment ago; nothing listens there. 0 on
// failure.
inline int FreedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);  // closed at once
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

// The errno of one connection attempt to the IPv4 address `ip` and `port`
// (EINVAL for an `ip` that is not one); 0 when it connected. The socket is
// closed, unless it connected and `connected` is given: then it is stored
// there and the caller owns it.
inline int ConnectTcp(const std::string& ip, int port, int* connected = nullptr) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return EINVAL;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  if (result == 0 && connected != nullptr) {
    *connected = fd;
  } else {
    close(fd);
  }
  return result;
}

// The errno of one connection attempt to the unix socket at `path`; 0 when
// it connected (the socket is closed either way).
inline int ConnectUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  close(fd);
  return result;
}

}  // namespace tts

#endif  // LLM_BASE_CONNECT_PROBE_H_
