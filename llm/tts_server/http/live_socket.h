#ifndef LLM_TTS_SERVER_HTTP_LIVE_SOCKET_H_
#define LLM_TTS_SERVER_HTTP_LIVE_SOCKET_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/http/speech_api.h"

namespace tts_server::http {

// The path of the live speech WebSocket, as routes and records name it.
inline constexpr char kLivePath[] = "/v1/audio/speech/live";
// The path of the phone media-stream WebSocket.
inline constexpr char kPhonePath[] = "/v1/audio/speech/phone";

// The messages a socket speaks: the live call's (kLive, at kLivePath), or
// those of a phone platform's media stream around them (kPhone, at
// kPhonePath: PhoneMessage, mu-law frames as media messages, marks).
enum class LiveDialect { kLive, kPhone };

using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// Whether `request` (already through ScreenRequest) is a WebSocket upgrade
// the live socket can accept: nullopt when it is; else the answer to give,
// 426 "upgrade_required" (not an upgrade, or a WebSocket version other than
// 13: the answer should carry "Upgrade: websocket" and
// "Sec-WebSocket-Version: 13") or 400 (no or a malformed Sec-WebSocket-Key,
// a body). Pure.
std::optional<ApiError> CheckUpgrade(const UpgradeRequest& request);

// The bounds of one live socket.
struct LiveSocketLimits {
  // One client message, JSON and all: a larger one is refused (413). Each
  // message is handed to the call before the next is read.
  size_t max_message_bytes = 1 << 20;
  // While the audio waiting for the client is at its bound (the client
  // reads nothing), at most this many more messages, and bytes, are read;
  // then reading waits for room (the client's sending then waits on TCP's
  // flow control). A cancel within them still acts at once.
  int max_messages_while_full = 64;
  size_t max_bytes_while_full = 1 << 20;
  // From the upgrade to the start message.
  std::chrono::milliseconds start_timeout{10000};
  // Each message written; the closing handshake.
  std::chrono::milliseconds write_timeout{30000};
  // Audio made and not yet written, in seconds: synthesis waits beyond it.
  double buffer_seconds = 10;
  // The longest voice name there is: a longer "voice" is refused as such.
  size_t longest_voice = 64;
};

// What a live socket needs of its door. Each is called on the io thread,
// and must be set.
struct LiveSocketHooks {
  // The session's outcome, once: 200 for a session that ended with its end
  // message or whose client left, else the status of its error message.
  std::function<void(int status)> answered;
  // The socket closed by itself (an end, an error, the client); not called
  // after Close.
  std::function<void()> closed;
};

// GET /v1/audio/speech/live: one WebSocket session of live speech on the
// HTTP door's io thread, over a live call of the core (LiveCall) driven by
// the session's reads and writes and the call's readiness: no thread waits
// on it. The client sends
// JSON text messages (ParseLiveMessage); the socket answers with binary
// messages of audio, encoded in the start's response_format as the speech
// endpoint encodes it, word messages, and last an end or an error message
// (LiveEndMessage, LiveErrorMessage), then a normal close. Everything it
// holds is bounded by LiveSocketLimits; a client that reads nothing makes
// the call step aside after the core's step_aside_after, and is cut off
// after write_timeout. The call is recorded with http_status 200 when it
// ended with its end message (its status Canceled after the client's
// cancel) and the error message's status otherwise; its format is the
// response_format's name. With a start's frame_ms, every audio message is
// one frame of that length (AudioFrames), the last padded with silence.
//
// As kPhone (recorded at kPhonePath, format mulaw), the same session speaks
// a phone platform's message shapes (phone_messages.h): audio goes out as
// media messages of one 20 ms frame, and after the frame that holds the
// last sample of word N comes the mark "w<N>", in place of the word
// messages. The platform's echo of a mark tells what the caller heard; a
// clear stops the call at once: nothing queued goes, and the end follows.
// After the client's end, once all audio is sent, the end waits for the
// echo of the last mark (reading on for marks and a clear), at most the
// call's audio length plus 2 s. The end's spoken_text_end is the text_end
// of the highest mark echoed (0: none), its sent_text_end that of the last
// mark sent.
class LiveSocket {
 public:
  virtual ~LiveSocket() = default;

  // Takes `stream` (no operation pending on it, no deadline set), whose
  // `upgrade` passed ScreenRequest and CheckUpgrade, answers 101 naming
  // `protocol` (empty: none) and serves the session for `caller` until it
  // ends; then calls hooks.closed. Borrows `core`, which must outlive the
  // socket. On the io thread.
  static std::shared_ptr<LiveSocket> Start(boost::beast::tcp_stream&& stream, const UpgradeRequest& upgrade,
                                           std::string protocol, Caller caller, SpeechCore& core,
                                           const LiveSocketLimits& limits, LiveSocketHooks hooks,
                                           LiveDialect dialect = LiveDialect::kLive);

  // Closes the connection at once, without a close message; a call in
  // progress ends (its synthesis stops) as one whose client went away. On
  // the io thread; later calls do nothing.
  virtual void Close() = 0;

  // The service is stopping: a call in progress ends, the client gets its
  // end (what was spoken so far), then
  // a close message with code 1001 (going away); a session without a call
  // gets the close message at once. The connection is gone within 2 s
  // whatever the client does; then hooks.closed. On the io thread; later
  // calls do nothing.
  virtual void GoAway() = 0;
};

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_LIVE_SOCKET_H_
