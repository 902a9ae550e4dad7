#ifndef LLM_TTS_SERVER_HTTP_REQUEST_SCREEN_H_
#define LLM_TTS_SERVER_HTTP_REQUEST_SCREEN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/tts_server/http/speech_api.h"

namespace tts_server::http {

// The hosts a request's Host header may name. Guards against DNS
// rebinding: a page of a foreign site whose name was pointed at this
// address sends that foreign name as its Host. Immutable and thread-safe.
class HostList {
 public:
  // From a comma-separated list of names and addresses (IPv6 with or without
  // brackets, no port); "*" in it allows any Host. Empty `option`: that
  // host, "localhost", "127.0.0.1" and "::1". Either way, when `listen_host`
  // is a wildcard address ("0.0.0.0", "::", empty), any address literal too
  // (a page can only send an address as its Host from that address's own
  // origin), so that probes and clients by address always pass.
  static HostList Parse(std::string_view option, std::string_view listen_host);

  // Whether `host_header` ("name", "name:port", "[v6]:port", "v4:port") is
  // allowed; names compare without case and without a trailing dot, the
  // port is not compared. An empty or malformed header is not allowed.
  bool Allows(std::string_view host_header) const;

 private:
  bool any_ = false;
  bool any_address_ = false;
  std::vector<std::string> names_;  // lower case
};

// The origins whose pages may call the door from a browser (CORS). Immutable
// and thread-safe.
class OriginList {
 public:
  // From a comma-separated list of origins ("https://app.example.com",
  // "http://localhost:3000"); "*" in it allows any origin. Empty: none.
  static OriginList Parse(std::string_view option);

  // Whether `origin` (an Origin header's value) is listed; compared without
  // case.
  bool Allows(std::string_view origin) const;
  bool empty() const { return !any_ && origins_.empty(); }

 private:
  bool any_ = false;
  std::vector<std::string> origins_;  // lower case
};

// The door's endpoints; kLive is the WebSocket of live speech, kPhone the
// WebSocket of live speech in a phone platform's media-stream messages,
// kNormalize the text as the engine would be given it.
enum class Route { kNone, kSpeech, kLive, kPhone, kVoices, kModels, kHealth, kMetrics, kPage, kNormalize, kLexicon };

// Whether `route` is a WebSocket (kLive, kPhone): a GET upgrade, whose key
// may come as a subprotocol entry.
bool IsWebSocket(Route route);

// Whether `route` is a POST whose body is JSON (the speech endpoint and
// the normalize endpoint): screened for its Content-Type and length.
bool TakesJsonBody(Route route);

// The subprotocol a live speech client may offer; the upgrade's answer
// names it when it was offered.
inline constexpr std::string_view kLiveProtocol = "live-speech";
// The prefix of the subprotocol entry that carries the API key
// ("bearer.<key>"), for browsers, which cannot set headers on a WebSocket.
inline constexpr std::string_view kKeyProtocolPrefix = "bearer.";

// What a request's header block says, as far as the screen needs it.
struct RequestHead {
  std::string_view method;
  std::string_view path;  // the target without its query
  std::string_view host;  // the Host header; empty when absent
  std::optional<std::string_view> origin;
  std::string_view authorization;
  // Sec-WebSocket-Protocol: the offered subprotocols, comma-separated (the
  // values of every such header line joined).
  std::string_view websocket_protocols;
  std::string_view content_type;
  std::optional<uint64_t> content_length;
  bool chunked = false;
  bool preflight = false;  // OPTIONS with Access-Control-Request-Method
};

struct ScreenRules {
  HostList allowed_hosts;
  OriginList cors_origins;
  std::string api_key;  // empty: no key needed
  uint64_t max_body_bytes = 1 << 20;
};

// The screen's verdict on a request.
struct Screened {
  enum class Action {
    kServe,      // go on: read the body (speech) or answer (the others)
    kPreflight,  // a CORS preflight from a listed origin: answer 204 with its headers
    kOptions,    // a plain OPTIONS: answer 204 with Allow
    kRefuse,     // answer `refusal`
  };
  Action action = Action::kRefuse;
  Route route = Route::kNone;
  ApiError refusal;
  std::string allow;          // the route's methods, for Allow (405, OPTIONS)
  bool cross_origin = false;  // the Origin is a listed foreign one: add CORS headers
};

// The route of `path`: the page's files are `page_paths`.
Route RouteOf(std::string_view path, const std::vector<std::string_view>& page_paths);

// Decides from the header block alone, before any body is read, in this
// order: the Host (403 host_not_allowed); the path (404, or 401 when a key
// is set and missing, so that the paths are not told to strangers); a
// preflight (403 origin_not_allowed unless listed); the method (405 with
// Allow); an Origin neither of this host nor listed (403: for the live
// WebSocket this is what stops a foreign page from opening it); the key for
// all but /healthz and the page (401; on the WebSocket routes the key may also
// come as the subprotocol entry "bearer.<key>"); for a route that
// TakesJsonBody, a
// Content-Type other than application/json (415) and a Content-Length over
// the limit (413). Pure.
Screened ScreenRequest(const RequestHead& head, Route route, const ScreenRules& rules);

// True when `header` is "Bearer <key>" (scheme case-insensitive), compared
// in time that does not depend on where the key differs. Pure.
bool BearerMatches(std::string_view header, std::string_view key);

// True when one entry of `protocols` (a Sec-WebSocket-Protocol value,
// comma-separated) is "bearer.<key>", compared as BearerMatches does. Pure.
bool ProtocolKeyMatches(std::string_view protocols, std::string_view key);

// True when `protocols` (as above) offers `name` exactly. Pure.
bool OffersProtocol(std::string_view protocols, std::string_view name);

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_REQUEST_SCREEN_H_
