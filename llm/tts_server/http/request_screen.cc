/*
 * Decides from a request's head alone whether to serve it, answer it as a preflight or plain
 * OPTIONS, or refuse it. HostList and OriginList hold the parsed options, RouteOf names the
 * endpoint, and ScreenRequest weighs them together. Its checks run in a fixed order and the first
 * failure wins: host, unknown path, origin of a preflight, method, origin, key, body type, body
 * size. Hosts and origins are compared in lower case, so both sides must go through the helpers
 * here.
 */
#include "llm/tts_server/http/request_screen.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace tts_server::http {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> SplitList(std::string_view option) {
  std::vector<std::string> items;
  while (!option.empty()) {
    const size_t comma = option.find(',');
    const std::string_view item = Trim(option.substr(0, comma));
    // Blank entries are dropped, so "a,,b" gives two items and a list of only commas counts as no
    // option at all.
    if (!item.empty()) items.push_back(Lower(item));
    option = comma == std::string_view::npos ? std::string_view() : option.substr(comma + 1);
  }
  return items;
}

bool IsAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The host of a Host header, lower case, without brackets, port or trailing
// dot; empty when malformed.
std::string HostOf(std::string_view header) {
  header = Trim(header);
  std::string_view host;
  if (!header.empty() && header.front() == '[') {
    const size_t close = header.find(']');
    if (close == std::string_view::npos) return "";
    host = header.substr(1, close - 1);
    const std::string_view rest = header.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "";
  } else {
    // Cut at the first colon, so an IPv6 address has to come in brackets: a bare "::1" leaves
    // nothing and is malformed.
    host = header.substr(0, header.find(':'));
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 255) return "";
  for (char c : host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == ':')) return "";
  }
  return Lower(host);
}

// The host of an origin "scheme://host[:port]", as HostOf gives it.
std::string OriginHost(std::string_view origin) {
  // An origin without a scheme, such as the "null" browsers send for opaque origins, gives no host
  // and so matches none.
  const size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return "";
  return HostOf(origin.substr(scheme_end + 3));
}

bool IsJson(std::string_view content_type) {
  // Parameters are cut off first: "application/json; charset=utf-8" passes.
  const std::string type = Lower(Trim(content_type.substr(0, content_type.find(';'))));
  return type == "application/json";
}

// Every byte of the key is compared whatever the given text is, so the time
// taken tells nothing about where they differ (only the key's length).
bool KeyEquals(std::string_view given, std::string_view key) {
  // A length difference is recorded up front, so a longer text that starts with the key still
  // fails; past the end of a shorter one, zeros stand in.
  unsigned char diff = given.size() == key.size() ? 0 : 1;
  for (size_t i = 0; i < key.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(key[i]));
  }
  // Two empty texts leave diff at 0, so the empty key is ruled out separately.
  return diff == 0 && !key.empty();
}

// Calls `each` with every trimmed entry of a comma-separated list; whether
// it returned true for one.
template <typename Each>
bool AnyEntry(std::string_view list, Each each) {
  bool found = false;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // Every entry is looked at, so that a match's place is not timed.
    found |= each(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return found;
}

ApiError Refusal(int status, std::string message, std::string code) {
  return ApiError{.status = status, .message = std::move(message), .param = "", .code = std::move(code)};
}

}  // namespace

HostList HostList::Parse(std::string_view option, std::string_view listen_host) {
  HostList list;
  list.names_ = SplitList(option);
  if (std::find(list.names_.begin(), list.names_.end(), "*") != list.names_.end()) list.any_ = true;
  // HostOf strips the brackets from a header, so a listed "[::1]" is stored as "::1" to match.
  for (std::string& name : list.names_) {
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  }
  const std::string listen = Lower(listen_host);
  // The defaults apply only when the option names nothing; naming one host drops localhost unless
  // it is listed too.
  if (list.names_.empty()) list.names_ = {listen, "localhost", "127.0.0.1", "::1"};
  // Bound to every interface, the server can be reached by addresses nobody listed, so Allows then
  // takes any literal IP, even when the option names hosts.
  list.any_address_ = listen.empty() || listen == "0.0.0.0" || listen == "::";
  return list;
}

bool HostList::Allows(std::string_view host_header) const {
  const std::string host = HostOf(host_header);
  // Comes before the "*" test, so a missing or malformed Host fails even when every host is
  // allowed.
  if (host.empty()) return false;
  if (any_) return true;
  if (any_address_ && IsAddress(host)) return true;
  return std::find(names_.begin(), names_.end(), host) != names_.end();
}

OriginList OriginList::Parse(std::string_view option) {
  OriginList list;
  list.origins_ = SplitList(option);
  for (std::string& origin : list.origins_) {
    // An Origin header ends without a slash, so an entry written with one would never match.
    if (!origin.empty() && origin.back() == '/') origin.pop_back();
  }
  list.any_ = std::find(list.origins_.begin(), list.origins_.end(), "*") != list.origins_.end();
  return list;
}

bool OriginList::Allows(std::string_view origin) const {
  if (any_) return true;
  const std::string lower = Lower(Trim(origin));
  return std::find(origins_.begin(), origins_.end(), lower) != origins_.end();
}

Route RouteOf(std::string_view path, const std::vector<std::string_view>& page_paths) {
  if (path == "/v1/audio/speech") return Route::kSpeech;
  if (path == "/v1/audio/speech/live") return Route::kLive;
  if (path == "/v1/audio/speech/phone") return Route::kPhone;
  if (path == "/v1/audio/normalize") return Route::kNormalize;
  if (path == "/v1/audio/voices") return Route::kVoices;
  if (path == "/v1/lexicon") return Route::kLexicon;
  if (path == "/v1/models") return Route::kModels;
  if (path == "/healthz") return Route::kHealth;
  if (path == "/metrics") return Route::kMetrics;
  // Tried last, so a page path cannot take over an endpoint's path.
  if (std::find(page_paths.begin(), page_paths.end(), path) != page_paths.end()) return Route::kPage;
  return Route::kNone;
}

bool TakesJsonBody(Route route) { return route == Route::kSpeech || route == Route::kNormalize; }

bool IsWebSocket(Route route) { return route == Route::kLive || route == Route::kPhone; }

bool BearerMatches(std::string_view header, std::string_view key) {
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return false;
  }
  // What follows the scheme and one space is compared as it stands, so a second space counts as
  // part of the key.
  return KeyEquals(header.substr(kScheme.size()), key);
}

bool ProtocolKeyMatches(std::string_view protocols, std::string_view key) {
  // Browser scripts cannot set Authorization on a WebSocket, so the key may come as one of the
  // offered subprotocols.
  return AnyEntry(protocols, [key](std::string_view entry) {
    return entry.starts_with(kKeyProtocolPrefix) && KeyEquals(entry.substr(kKeyProtocolPrefix.size()), key);
  });
}

bool OffersProtocol(std::string_view protocols, std::string_view name) {
  return AnyEntry(protocols, [name](std::string_view entry) { return entry == name; });
}

Screened ScreenRequest(const RequestHead& head, Route route, const ScreenRules& rules) {
  Screened out;
  out.route = route;
  // Returns a copy of `out` as filled so far, so allow and cross_origin go along with a refusal
  // made after they are set.
  auto refuse = [&](ApiError error) {
    out.action = Screened::Action::kRefuse;
    out.refusal = std::move(error);
    return out;
  };
  // An empty configured key switches the check off; this needs its own test, since KeyEquals never
  // accepts an empty key.
  const bool authorized = rules.api_key.empty() || BearerMatches(head.authorization, rules.api_key) ||
                          (IsWebSocket(route) && ProtocolKeyMatches(head.websocket_protocols, rules.api_key));
  if (!rules.allowed_hosts.Allows(head.host)) {
    return refuse(
        Refusal(403, "this service does not answer to the host named in the Host header", "host_not_allowed"));
  }
  if (route == Route::kNone) {
    // Without the key an unknown path gives 401, and only a caller who has passed the check is
    // told 404.
    if (!authorized) {
      return refuse(Refusal(401, "a valid API key is required: send the header \"Authorization: Bearer <key>\"",
                            "invalid_api_key"));
    }
    return refuse(
        Refusal(404, "no such endpoint: " + std::string(head.method) + " " + std::string(head.path), "not_found"));
  }
  out.allow = TakesJsonBody(route) ? "POST, OPTIONS" : IsWebSocket(route) ? "GET, OPTIONS" : "GET, HEAD, OPTIONS";
  const bool listed = head.origin && rules.cors_origins.Allows(*head.origin);
  // Browsers send a preflight without credentials, so it is judged by its origin and the key is
  // not asked for.
  if (head.preflight) {
    if (!listed)
      return refuse(Refusal(403, "cross-origin requests from this origin are not allowed", "origin_not_allowed"));
    out.action = Screened::Action::kPreflight;
    out.cross_origin = true;
    return out;
  }
  if (head.method == "OPTIONS") {
    out.action = Screened::Action::kOptions;
    return out;
  }
  const bool method_ok = TakesJsonBody(route) ? head.method == "POST"
                         : IsWebSocket(route) ? head.method == "GET"
                                              : head.method == "GET" || head.method == "HEAD";
  if (!method_ok) {
    return refuse(Refusal(
        405, std::string(head.method) + " is not allowed on " + std::string(head.path) + "; allowed: " + out.allow,
        "method_not_allowed"));
  }
  // A request with no Origin header passes, as from clients that are not browsers. An origin not
  // listed passes only when its host equals the Host header's; one whose host cannot be read
  // fails.
  if (head.origin && !listed) {
    const std::string origin_host = OriginHost(*head.origin);
    if (origin_host.empty() || origin_host != HostOf(head.host)) {
      return refuse(Refusal(403, "cross-origin requests from this origin are not allowed", "origin_not_allowed"));
    }
  }
  out.cross_origin = listed;
  // Health checks and pages are open without the key; the other routes, metrics and models among
  // them, need it.
  if (!authorized && route != Route::kHealth && route != Route::kPage) {
    return refuse(Refusal(401,
                          IsWebSocket(route)
                              ? "a valid API key is required: send the header \"Authorization: Bearer <key>\" or "
                                "offer the WebSocket subprotocol \"bearer.<key>\""
                              : "a valid API key is required: send the header \"Authorization: Bearer <key>\"",
                          "invalid_api_key"));
  }
  if (TakesJsonBody(route)) {
    if (!IsJson(head.content_type)) {
      return refuse(Refusal(415, "the request body must be JSON, sent with \"Content-Type: application/json\"",
                            "unsupported_media_type"));
    }
    // A length equal to the limit passes, and a request that declares none is not judged on size
    // here.
    if (head.content_length && *head.content_length > rules.max_body_bytes) {
      return refuse(Refusal(413, "the request body is larger than this service accepts", "request_too_large"));
    }
  }
  out.action = Screened::Action::kServe;
  return out;
}

}  // namespace tts_server::http
