#ifndef LLM_TTS_SERVER_HTTP_HTTP_LISTENER_H_
#define LLM_TTS_SERVER_HTTP_HTTP_LISTENER_H_

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "llm/base/error.h"
#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/http/http_door_options.h"
#include "llm/tts_server/http/http_session.h"
#include "llm/tts_server/metrics/service_metrics.h"

namespace tts_server::http {

// The door's serving side: the io_context and its one thread, the listening
// socket, and the table of open sessions within the door's connection
// limits. At a limit the session that has waited longest for a request is
// closed to make room; when none waits, the newcomer is answered 503 and
// closed without a reset. Everything but the constructor, Listen, Run,
// Finish and work posted to ioc() runs on the door's thread. Borrows
// `options`, `core`, `metrics` and `cut_off`, which must outlive it.
class HttpListener final : public SessionHost {
 public:
  // `all_gone` is told, on the door's thread, once CloseAll has closed the
  // last session.
  HttpListener(const HttpDoorOptions& options, SpeechCore& core, ServiceMetrics& metrics,
               const std::atomic<bool>& cut_off, int max_connections, std::function<void()> all_gone);

  // Listens on `listen` ("host:port" or "[v6]:port", every address the
  // host resolves to: see Listener::Open); the port, or why not ("cannot
  // listen on ...: <cause>"). Before Run.
  tts::Result<int> Listen(const std::string& listen);
  // Serves on a thread of its own.
  void Run();
  // Closes the listener and every session (on the door's thread); with
  // `going_away`, live sessions are let go with their end and a close
  // message (LiveSocket::GoAway) instead.
  void CloseAll(bool going_away = false);
  // Ends the door's thread once what was posted before has run.
  void Finish();

  // SessionHost.
  boost::asio::io_context& ioc() override { return ioc_; }
  const SessionShared& shared() const override { return shared_; }
  void SetWaiting(HttpSession& session, bool waiting) override;
  void Forget(HttpSession& session) override;

 private:
  using tcp = boost::asio::ip::tcp;

  // One listening socket, accepted on in the event loop.
  struct Socket {
    explicit Socket(boost::asio::io_context& ioc) : acceptor(ioc), retry(ioc) {}
    tcp::acceptor acceptor;
    boost::asio::steady_timer retry;  // after running out of descriptors
  };

  void Accept(Socket& socket);
  void Admit(int fd, const sockaddr_storage& addr);
  // Answers a connection past a limit 503 and closes it without a reset:
  // the answer, the end of our sending side, then whatever the client
  // sends (its request, which may arrive after the answer) read and
  // dropped until it closes, for a second at most. A close with unread
  // bytes would be a reset, which may lose the answer on its way. At most
  // 64 at once; past that, closed at once.
  void Refuse(int fd, tcp protocol);
  // Closes the session that has waited longest for a request, of `client`
  // when not empty; false when there is none.
  bool EvictOldestWaiting(const std::string& client);

  boost::asio::io_context ioc_{1};
  std::vector<std::unique_ptr<Socket>> sockets_;  // every address the host resolves to
  std::thread io_thread_;
  const SessionShared shared_;
  const int max_connections_;
  const std::function<void()> all_gone_;
  bool closing_ = false;

  std::unordered_map<HttpSession*, std::shared_ptr<HttpSession>> open_;
  std::list<HttpSession*> waiting_;  // oldest first
  std::unordered_map<std::string, int> per_client_;
  int lingering_ = 0;  // refused connections still being drained
};

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_HTTP_LISTENER_H_
