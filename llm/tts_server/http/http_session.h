#ifndef LLM_TTS_SERVER_HTTP_HTTP_SESSION_H_
#define LLM_TTS_SERVER_HTTP_HTTP_SESSION_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/http/clock_timer.h"
#include "llm/tts_server/http/http_door_options.h"
#include "llm/tts_server/http/request_screen.h"
#include "llm/tts_server/http/response_head.h"
#include "llm/tts_server/metrics/service_metrics.h"

namespace tts_server::http {

class LiveSocket;
class SpeechStream;
struct ApiError;

// What every connection of the door shares: its settings, the parts it
// serves calls with, and the answers made once. Read-only once built.
struct SessionShared {
  const HttpDoorOptions& options;
  SpeechCore& core;
  ServiceMetrics& metrics;
  const std::atomic<bool>& cut_off;  // the door stops: calls end now
  ScreenRules rules;
  std::vector<std::string_view> page_paths;
  std::string voices_body;
  std::string models_body;
  size_t longest_voice = 0;  // the longest voice name, in bytes
};

class HttpSession;

// Where sessions live: the listener that accepted them. Used on the door's
// thread only.
class SessionHost {
 public:
  virtual boost::asio::io_context& ioc() = 0;
  virtual const SessionShared& shared() const = 0;
  // `session` waits for a request (and may be closed to make room for a
  // newcomer), or no longer does.
  virtual void SetWaiting(HttpSession& session, bool waiting) = 0;
  // `session` closed.
  virtual void Forget(HttpSession& session) = 0;

 protected:
  ~SessionHost() = default;
};

// One client connection, on the door's thread: reads a request's header
// block within its limits, screens it (ScreenRequest), answers it (the
// speech endpoint with the audio as it is made, through a SpeechStream; the
// live path by handing the connection to a LiveSocket; the others at
// once), and goes on to the next request (pipelined ones in order) or
// closes. Owned by shared pointers: the host's table, and each operation in
// flight. Not thread-safe.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(SessionHost& host, boost::asio::ip::tcp::socket socket, std::string client);
  ~HttpSession();

  // The client's address, as the per-address limits count it.
  const std::string& client() const { return client_; }

  // The host's bookkeeping of sessions that wait for a request.
  std::list<HttpSession*>::iterator waiting_at;
  bool waiting = false;

  // Starts reading the first request.
  void Begin() { NextRequest(/*first=*/true); }

  // The service is stopping: a live session goes with its end and a close
  // message; anything else closes at once.
  void GoAway();

  // Closes the socket at once; a call in progress is cut off. Later calls do
  // nothing.
  void Close();

 private:
  void NextRequest(bool first);
  void ReadHeader();
  // Counts the header lines that arrived; true while within the limit.
  bool CountLines();
  void OnHeaderBytes();
  void OnHeader();
  // Answers a request of a route that needs no body.
  void Serve();
  // Hands the connection to a live speech session (live or phone), or refuses a request
  // that is no WebSocket upgrade. The connection goes on counting against
  // the door's limits until the session ends.
  void UpgradeLive(const std::string& protocols);
  void ReadBody();
  void OnSpeechBody();
  // Answers POST /v1/audio/normalize from its body; nothing is synthesized.
  void OnNormalizeBody();
  // The call's state changed: takes and writes what it has.
  void OnSpeechProgress();
  // While the audio unwritten fills the call's buffer, its client is
  // watched: after the core's step_aside_after it gives its place up (or
  // its call ends; see SpeechCore::Call::StepAsideAfterWaiting).
  void WatchRoom();
  // Appends the framing of `bytes` (the body so far) to `out`.
  void Frame(std::string& out, const std::string& bytes) const;
  HeaderFields CommonFields(std::string_view cache_control);
  void Answer(int status, std::string_view content_type, std::string_view body, std::string_view cache_control);
  void Refuse(const ApiError& error);
  void Refuse(int status, std::string message, std::string code);
  void AfterAnswer();
  // Half-closes, drains what the client still sends for a little while,
  // then closes.
  void Linger();
  void Drain();
  // Writes out_, then `then` unless the write failed (then the connection
  // closes).
  template <typename Then>
  void Write(Then then);

  SessionHost& host_;
  const SessionShared& shared_;
  boost::beast::tcp_stream stream_;
  const std::string client_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> header_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> body_;
  std::string out_;
  std::array<char, 4096> scratch_{};
  HeaderFields extra_;
  std::string cross_origin_;
  Route route_ = Route::kNone;
  unsigned version_ = 11;
  bool header_done_ = false;
  bool unread_body_ = false;  // the request has a body not (yet) read
  bool head_only_ = false;
  bool close_after_ = false;
  bool closed_ = false;
  bool header_started_ = false;
  bool header_ended_ = false;
  int lines_ = 0;
  size_t scanned_ = 0;
  size_t line_length_ = 0;
  size_t lingered_ = 0;
  // The speech call being answered.
  std::shared_ptr<SpeechStream> speech_;
  // The live session the connection became.
  std::shared_ptr<LiveSocket> live_;
  std::shared_ptr<std::atomic<bool>> speech_posted_;  // a progress is posted for speech_
  bool response_started_ = false;
  bool writing_ = false;
  ClockTimer aside_timer_;  // see WatchRoom
  bool aside_armed_ = false;
};

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_HTTP_SESSION_H_
