/*
 * Finds out why an address cannot be listened on by binding it and turning the error into text.
 * The form of the address leads to a Unix socket path or to a host and port, and both end in the
 * same bind on a fresh socket. An empty answer means either that the bind worked or that the
 * address was not tried.
 */
#include "llm/tts_server/listen_failure.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tts_server {
namespace {

std::string LowerFirst(std::string reason) {
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

// Binds a fresh socket to `address`; returns the failure's reason or "".
std::string BindCause(int family, const sockaddr* address, socklen_t length) {
  const int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return LowerFirst(std::strerror(errno));
  std::string cause;
  // The error text is taken before close, which may overwrite errno.
  if (bind(fd, address, length) != 0) cause = LowerFirst(std::strerror(errno));
  close(fd);
  return cause;
}

std::string UnixCause(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its closing NUL, which the zeroed struct supplies.
  if (path.empty() || path.size() >= sizeof address.sun_path) return "";
  std::memcpy(address.sun_path, path.data(), path.size());
  std::string cause = BindCause(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // A bind that succeeded made the socket file: it is ours to remove.
  if (cause.empty()) unlink(std::string(path).c_str());
  return cause;
}

std::string TcpCause(std::string_view listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string host(listen.substr(0, colon));
  const std::string port(listen.substr(colon + 1));
  // getaddrinfo wants a bare IPv6 address: "[::1]:80" is split at its last colon and "[::1]"
  // becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return LowerFirst(gai_strerror(rc));
  }
  std::string cause;
  // Goes on while addresses bind and stops at the first that fails.
  for (const addrinfo* a = found; a != nullptr && cause.empty(); a = a->ai_next) {
    cause = BindCause(a->ai_family, a->ai_addr, a->ai_addrlen);
  }
  freeaddrinfo(found);
  return cause;
}

}  // namespace

std::string ListenFailureCause(std::string_view listen) {
  if (listen.starts_with("unix://")) return UnixCause(listen.substr(7));
  if (listen.starts_with("unix:")) return UnixCause(listen.substr(5));
  return TcpCause(listen);
}

}  // namespace tts_server
