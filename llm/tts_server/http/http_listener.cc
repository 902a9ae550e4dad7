/*
 * Takes the HTTP door's TCP connections and decides which may stay. Listen opens the sockets and
 * arms Accept, which hands each new descriptor to Admit. That starts an HttpSession or, at a
 * limit, closes the oldest waiting connection or answers 503 through Refuse. Sessions report back
 * through SetWaiting and Forget, which keep the waiting list and the counts that Admit reads.
 * Handlers run on the single thread started by Run, and the shared tables have no lock here, so
 * they belong to that thread. To stop, CloseAll ends the sessions, all_gone_ tells when none is
 * left, and Finish joins the thread.
 */
#include "llm/tts_server/http/http_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "llm/base/format.h"
#include "llm/tts_server/http/speech_api.h"
#include "llm/tts_server/http/web_assets.h"
#include "llm/tts_server/net/listener.h"
#include "llm/tts_server/synthesis/voice_catalog.h"

namespace tts_server::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr char kJson[] = "application/json";
// A connection refused at a limit is drained this long at most, and so many
// at once at most (HttpListener::Refuse).
constexpr auto kRefusalLinger = std::chrono::seconds(1);
constexpr int kMaxLingering = 64;

struct HostPort {
  std::string host;
  int port = -1;
};

// "host:port" or "[v6]:port"; port -1 when malformed.
HostPort SplitListen(const std::string& listen) {
  // The last colon separates the port, so "[::1]:8080" gives "[::1]" and "8080". A missing host or
  // port is malformed.
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) return {};
  std::string host = listen.substr(0, colon);
  if (host.front() == '[') {
    if (host.back() != ']') return {};
    host = host.substr(1, host.size() - 2);
  }
  const std::string port_text = listen.substr(colon + 1);
  // Five digits at most keep std::stoi from overflowing; "99999" gets through here and fails the
  // range check below. Signs and spaces are refused, port 0 is accepted.
  if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) return {};
  const int port = std::stoi(port_text);
  if (port > 65535) return {};
  return {host, port};
}

std::vector<std::string_view> PagePaths() {
  std::vector<std::string_view> paths;
  for (const WebAsset& asset : kWebAssets) paths.emplace_back(asset.path);
  return paths;
}

size_t LongestVoiceName() {
  size_t longest = 0;
  for (const ListedVoice& voice : ListVoices()) longest = std::max(longest, voice.name.size());
  return longest;
}

}  // namespace

// The page paths and the voices and models answers are built once here. A malformed listen address
// merely yields an empty host for the allowed hosts; Listen is what reports it.
HttpListener::HttpListener(const HttpDoorOptions& options, SpeechCore& core, ServiceMetrics& metrics,
                           const std::atomic<bool>& cut_off, int max_connections, std::function<void()> all_gone)
    : shared_{.options = options,
              .core = core,
              .metrics = metrics,
              .cut_off = cut_off,
              .rules = {.allowed_hosts = HostList::Parse(options.allowed_hosts, SplitListen(options.listen).host),
                        .cors_origins = OriginList::Parse(options.cors_origins),
                        .api_key = options.api_key,
                        .max_body_bytes = options.max_body_bytes},
              .page_paths = PagePaths(),
              .voices_body = VoicesBody(ListVoices()),
              .models_body =
                  nlohmann::json{
                      {"object", "list"},
                      {"data",
                       {{{"id", "tts_server"}, {"object", "model"}, {"created", 0}, {"owned_by", "tts_server"}}}}}
                      .dump(),
              .longest_voice = LongestVoiceName()},
      max_connections_(max_connections),
      all_gone_(std::move(all_gone)) {}

void HttpListener::Run() {
  io_thread_ = std::thread([this] { ioc_.run(); });
}

// The stop is posted so that handlers already queued run before it. Calling this on the I/O thread
// would make the thread join itself.
void HttpListener::Finish() {
  asio::post(ioc_, [this] { ioc_.stop(); });
  if (io_thread_.joinable()) io_thread_.join();
}

tts::Result<int> HttpListener::Listen(const std::string& listen) {
  if (SplitListen(listen).port < 0) {
    return tts::Error::New("cannot listen on " + tts::Quote(listen) + ": expected host:port");
  }
  tts::Result<std::unique_ptr<Listener>> opened = Listener::Open(listen);
  if (!opened.ok()) return tts::Error::Wrap("cannot listen on " + listen, opened.error());
  const int port = (*opened)->port();
  for (const int fd : (*opened)->TakeSockets()) {
    // The acceptor has to be told its address family, and only the socket itself knows whether it
    // is IPv4 or IPv6.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Each Socket is allocated on its own because the handlers in Accept keep a reference to it,
    // which must survive growth of sockets_.
    auto& socket = sockets_.emplace_back(std::make_unique<Socket>(ioc_));
    ErrorCode ec;
    socket->acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return tts::Error::Wrap("cannot listen on " + listen, tts::Error::New(tts::LowerCaseStart(ec.message())));
    }
  }
  // Accepting starts only once every socket is assigned, so a failure above leaves no wait
  // pending.
  for (auto& socket : sockets_) Accept(*socket);
  return port;
}

// Waits for one readiness event, takes up to 32 connections, then arms itself again. Connections
// left in the backlog keep the socket readable, so the next wait completes promptly, after other
// handlers had their turn.
void HttpListener::Accept(Socket& socket) {
  socket.acceptor.async_wait(tcp::acceptor::wait_read, [this, &socket](const ErrorCode& ec) {
    if (closing_ || ec == asio::error::operation_aborted) return;
    // A few at a time, so that serving goes on under a flood.
    for (int i = 0; i < 32; ++i) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      // The flags are set as the descriptor is made, so a program started at the same moment from
      // another thread cannot inherit the connection.
      const int fd = ::accept4(socket.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        Admit(fd, addr);
        continue;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: waiting lets connections close; accepting
        // again at once would spin.
        socket.retry.expires_after(std::chrono::milliseconds(100));
        // CloseAll cancels this timer; the error it then delivers keeps accepting from starting
        // again.
        socket.retry.async_wait([this, &socket](const ErrorCode& wait_ec) {
          if (!wait_ec) Accept(socket);
        });
        return;
      }
      break;  // EAGAIN, or a connection that went before it was taken
    }
    Accept(socket);
  });
}

// Owns fd from here on: it ends up in a session, in Refuse, or closed.
void HttpListener::Admit(int fd, const sockaddr_storage& addr) {
  std::string client;
  tcp protocol = tcp::v4();
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    client = asio::ip::address_v4(ntohl(in->sin_addr.s_addr)).to_string();
  } else if (addr.ss_family == AF_INET6) {
    protocol = tcp::v6();
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    const asio::ip::address_v6 v6(bytes);
    client = v6.is_v4_mapped() ? asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() : v6.to_string();
  }
  const int max_per_client = shared_.options.max_connections_per_client;
  // A limit of 0 or less means no limit per client.
  const bool over_client = max_per_client > 0 && per_client_[client] >= max_per_client;
  // A client at its own limit can displace only its own waiting connections; the total limit may
  // displace anyone's. With a limit of 2 and two connections open, a third gets in if one of them
  // is waiting, and gets the 503 if both are busy.
  if ((over_client && !EvictOldestWaiting(client)) ||
      (static_cast<int>(open_.size()) >= max_connections_ && !EvictOldestWaiting(""))) {
    // Said without waiting: a client that does not read gets nothing.
    static const std::string kBusy =
        ResponseHead(
            503, {{"Content-Type", kJson},
                  {"Connection", "close"},
                  {"Content-Length", std::to_string(ErrorBody(ApiError{503, "too many connections; try again later", "",
                                                                       "too_many_connections"})
                                                        .size())}}) +
        ErrorBody(ApiError{503, "too many connections; try again later", "", "too_many_connections"});
    (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    Refuse(fd, protocol);
    // Looking up the count creates an entry of 0; without this the map would grow by one for every
    // refused address.
    if (per_client_[client] == 0) per_client_.erase(client);
    return;
  }
  const int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  tcp::socket socket(ioc_);
  ErrorCode ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto connection = std::make_shared<HttpSession>(*this, std::move(socket), client);
  // Registered and counted before Begin, so that a session ending early is found by Forget and the
  // counts stay balanced.
  open_.emplace(connection.get(), connection);
  ++per_client_[client];
  connection->Begin();
}

namespace {

// A refused connection being drained (HttpListener::Refuse).
struct Lingering {
  explicit Lingering(asio::io_context& ioc) : socket(ioc), timer(ioc) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::array<char, 1024> dropped{};
};

// Reads and drops until the client closes, an error, or the timer's close;
// then `done`.
void Drain(std::shared_ptr<Lingering> lingering, std::function<void()> done) {
  // The reference is taken before the pointer moves into the handler, which then keeps the object
  // alive for the read.
  Lingering& l = *lingering;
  l.socket.async_read_some(asio::buffer(l.dropped), [lingering = std::move(lingering), done = std::move(done)](
                                                        const ErrorCode& ec, size_t) mutable {
    if (!ec) return Drain(std::move(lingering), std::move(done));
    // The timer's handler holds the other reference; cancelling frees the object without waiting
    // out the second.
    lingering->timer.cancel();
    ErrorCode ignored;
    lingering->socket.close(ignored);
    done();
  });
}

}  // namespace

// Closing a socket with unread input can send a reset that destroys the 503 before the client
// reads it. So only the sending side is shut, and the input is drained for a while.
void HttpListener::Refuse(int fd, tcp protocol) {
  // Draining sockets are not in open_ and so escape max_connections_; this cap bounds their
  // descriptors.
  if (lingering_ >= kMaxLingering) {
    ::close(fd);
    return;
  }
  auto lingering = std::make_shared<Lingering>(ioc_);
  ErrorCode ec;
  lingering->socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  lingering->socket.shutdown(tcp::socket::shutdown_send, ec);
  ++lingering_;
  lingering->timer.expires_after(kRefusalLinger);
  // Reads do not extend this deadline, so a client that keeps sending is still cut off; the close
  // makes the pending read fail, which ends Drain.
  lingering->timer.async_wait([lingering](const ErrorCode& wait_ec) {
    ErrorCode ignored;
    if (!wait_ec) lingering->socket.close(ignored);
  });
  Drain(std::move(lingering), [this] { --lingering_; });
}

bool HttpListener::EvictOldestWaiting(const std::string& client) {
  for (HttpSession* c : waiting_) {
    if (client.empty() || c->client() == client) {
      // Returns right after closing, because Close may change the list being walked.
      c->Close();
      return true;
    }
  }
  return false;
}

void HttpListener::SetWaiting(HttpSession& session, bool waiting) {
  // A repeated call must not move the session to the back of the line: the front has to stay the
  // longest waiting. waiting_at is valid only while waiting is true.
  if (session.waiting == waiting) return;
  if (waiting) {
    session.waiting_at = waiting_.insert(waiting_.end(), &session);
  } else {
    waiting_.erase(session.waiting_at);
  }
  session.waiting = waiting;
}

void HttpListener::Forget(HttpSession& session) {
  SetWaiting(session, false);
  auto it = open_.find(&session);
  // A second call for the same session ends here, so its client is not counted down twice.
  if (it == open_.end()) return;
  if (--per_client_[session.client()] <= 0) per_client_.erase(session.client());
  // The handlers still queued hold their own references.
  open_.erase(it);
  if (closing_ && open_.empty()) all_gone_();
}

void HttpListener::CloseAll(bool going_away) {
  closing_ = true;
  for (auto& socket : sockets_) {
    ErrorCode ignored;
    socket->acceptor.close(ignored);
    socket->retry.cancel();
  }
  // Works on a copy, since closing a session may erase it from open_ during the loop; the copied
  // pointers also keep the sessions alive.
  std::vector<std::shared_ptr<HttpSession>> all;
  for (auto& [raw, connection] : open_) all.push_back(connection);
  for (auto& connection : all) going_away ? connection->GoAway() : connection->Close();
  // With no connection open, no Forget would come to report the end.
  if (open_.empty()) all_gone_();
}

}  // namespace tts_server::http
