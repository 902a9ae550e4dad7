#ifndef LLM_TTS_GRPC_TESTING_CLIENT_THAT_READS_NOTHING_H_
#define LLM_TTS_GRPC_TESTING_CLIENT_THAT_READS_NOTHING_H_

// Test support: a gRPC client written by hand on HTTP/2 that grants the
// server no flow-control window, so that a reply's headers can reach it but
// none of its messages. What a client that never reads looks like to a
// server, made certain.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

namespace tts_grpc::testing_support {

// Connects to 127.0.0.1:`port`; closes when it goes. For one thread.
class ClientThatReadsNothing {
 public:
  explicit ClientThatReadsNothing(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~ClientThatReadsNothing() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Sends the preface with a stream window of 0, acknowledges the server's
  // settings, and starts `path` with `message` (a request's encoding) on
  // stream 1; false when the connection failed.
  bool Call(const std::string& path, const std::string& message) {
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    out += Frame(0x4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));  // INITIAL_WINDOW_SIZE 0
    if (!connected_ || !Send(out)) return false;
    for (;;) {  // the server's settings, to acknowledge
      std::string header = Receive(9);
      if (header.size() != 9) return false;
      const size_t length = (uint8_t(header[0]) << 16) | (uint8_t(header[1]) << 8) | uint8_t(header[2]);
      if (Receive(length).size() != length) return false;
      if (header[3] == 0x4 && (header[4] & 0x1) == 0) break;
    }
    std::string headers;
    for (const auto& [name, value] : {std::pair<std::string, std::string>{":method", "POST"},
                                      {":scheme", "http"},
                                      {":path", path},
                                      {":authority", "localhost"},
                                      {"content-type", "application/grpc"},
                                      {"te", "trailers"}}) {
      headers += '\0';  // a literal field, not indexed, names and values shorter than 127 bytes
      headers += static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
    }
    std::string grpc_message(5, '\0');
    grpc_message[3] = static_cast<char>(message.size() >> 8);
    grpc_message[4] = static_cast<char>(message.size() & 0xff);
    grpc_message += message;
    return Send(Frame(0x4, 0x1, 0, "") + Frame(0x1, 0x4, 1, headers) + Frame(0x0, 0x1, 1, grpc_message));
  }

 private:
  static std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string f{static_cast<char>(payload.size() >> 16),
                  static_cast<char>(payload.size() >> 8),
                  static_cast<char>(payload.size()),
                  static_cast<char>(type),
                  static_cast<char>(flags),
                  static_cast<char>(stream >> 24),
                  static_cast<char>(stream >> 16),
                  static_cast<char>(stream >> 8),
                  static_cast<char>(stream)};
    return f + payload;
  }
  bool Send(const std::string& bytes) { return write(fd_, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }
  std::string Receive(size_t n) {
    std::string in(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t r = read(fd_, in.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    in.resize(got);
    return in;
  }
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace tts_grpc::testing_support

#endif  // LLM_TTS_GRPC_TESTING_CLIENT_THAT_READS_NOTHING_H_
