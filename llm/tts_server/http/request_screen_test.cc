// The screen of a request's header block: hosts, origins, routes, methods,
// the key, the body's type and length, in the order the door applies them.

#include "llm/tts_server/http/request_screen.h"

#include <gtest/gtest.h>

namespace tts_server::http {
namespace {

// With no option given, the list is the listen host plus the loopback names. The accepted forms
// cover ports, case, a trailing dot and a bracketed IPv6 address.
TEST(HostList, DefaultsToTheListenHostAndLoopback) {
  const HostList loopback = HostList::Parse("", "127.0.0.1");
  for (const char* ok : {"127.0.0.1:8080", "localhost", "LOCALHOST:80", "localhost.", "[::1]:8080", "127.0.0.1"}) {
    EXPECT_TRUE(loopback.Allows(ok)) << ok;
  }
  // The last three are malformed rather than foreign: an empty header, a bracket that is not
  // closed, and a space inside the host, which trimming leaves in place.
  for (const char* bad : {"evil.example", "evil.example:8080", "10.0.0.1:8080", "", "[::1", "127.0.0.1 x"}) {
    EXPECT_FALSE(loopback.Allows(bad)) << bad;
  }
  // A wildcard listen answers its addresses, whatever they are, but no
  // name but localhost.
  const HostList wildcard = HostList::Parse("", "0.0.0.0");
  EXPECT_TRUE(wildcard.Allows("10.1.2.3:8080"));
  EXPECT_TRUE(wildcard.Allows("[fd00::1]:8080"));
  EXPECT_FALSE(wildcard.Allows("rebound.example:8080"));
}

TEST(HostList, NamesReplaceTheDefaultAndStarAllowsAny) {
  // The space after the comma and the brackets must both go for the second entry to match.
  const HostList named = HostList::Parse("tts.example.com, [fd00::2]", "127.0.0.1");
  EXPECT_TRUE(named.Allows("TTS.example.com:443"));
  EXPECT_TRUE(named.Allows("[fd00::2]:8080"));
  EXPECT_FALSE(named.Allows("127.0.0.1:8080"));
  EXPECT_TRUE(HostList::Parse("*", "127.0.0.1").Allows("anything.example"));
  // "*" allows any well-formed host, but a host must still be named.
  EXPECT_FALSE(HostList::Parse("*", "127.0.0.1").Allows(""));
}

TEST(OriginList, ListsExactOrigins) {
  // The second entry ends in a slash, which Parse removes; the lookup below uses the form without
  // it.
  const OriginList list = OriginList::Parse("https://app.example.com, http://localhost:3000/");
  EXPECT_TRUE(list.Allows("https://APP.example.com"));
  EXPECT_TRUE(list.Allows("http://localhost:3000"));
  // Same host, other scheme: the origin does not match.
  EXPECT_FALSE(list.Allows("http://app.example.com"));
  EXPECT_FALSE(list.Allows("null"));
  EXPECT_TRUE(OriginList::Parse("").empty());
  EXPECT_TRUE(OriginList::Parse("*").Allows("https://any.example"));
}

// Each case starts from a request that would be served and changes a few fields, so the expected
// code shows which check stopped it.
TEST(ScreenRequest, DecidesFromTheHeaderBlockInOrder) {
  ScreenRules rules{.allowed_hosts = HostList::Parse("", "127.0.0.1"),
                    .cors_origins = OriginList::Parse("https://app.example.com"),
                    .api_key = "k",
                    .max_body_bytes = 1000};
  const std::vector<std::string_view> page = {"/", "/app.js"};
  // A valid baseline: allowed host, right key, JSON with a parameter, and 100 bytes against a
  // limit of 1000.
  auto speech = [] {
    RequestHead h;
    h.method = "POST";
    h.path = "/v1/audio/speech";
    h.host = "127.0.0.1:8080";
    h.authorization = "Bearer k";
    h.content_type = "application/json; charset=utf-8";
    h.content_length = 100;
    return h;
  };
  struct Case {
    const char* name;
    RequestHead head;
    Screened::Action action;
    int status;  // for kRefuse
    const char* code;
  };
  std::vector<Case> cases;
  cases.push_back({"a good speech request", speech(), Screened::Action::kServe, 0, ""});
  {
    RequestHead h = speech();
    h.host = "rebound.example:8080";
    cases.push_back({"a foreign Host", h, Screened::Action::kRefuse, 403, "host_not_allowed"});
  }
  {
    RequestHead h = speech();
    h.path = "/v1/nothing";
    // The vector stores a copy of the head, so `h` can be changed further for the next case.
    cases.push_back({"an unknown path with the key", h, Screened::Action::kRefuse, 404, "not_found"});
    h.authorization = "";
    // Without the key the answer is 401 instead of 404, which does not reveal whether the path
    // exists.
    cases.push_back({"an unknown path without the key", h, Screened::Action::kRefuse, 401, "invalid_api_key"});
  }
  {
    RequestHead h = speech();
    h.method = "GET";
    cases.push_back({"GET on the speech endpoint", h, Screened::Action::kRefuse, 405, "method_not_allowed"});
    h.path = "/v1/models";
    h.method = "DELETE";
    cases.push_back({"DELETE on the models", h, Screened::Action::kRefuse, 405, "method_not_allowed"});
  }
  {
    RequestHead h = speech();
    h.method = "OPTIONS";
    h.preflight = true;
    // The baseline's valid key is still present, so this shows that a key does not make up for an
    // unlisted origin.
    h.origin = "https://evil.example";
    cases.push_back({"a preflight from a foreign page", h, Screened::Action::kRefuse, 403, "origin_not_allowed"});
    h.origin = "https://app.example.com";
    cases.push_back({"a preflight from a listed page", h, Screened::Action::kPreflight, 0, ""});
    h.preflight = false;
    h.origin.reset();
    cases.push_back({"a plain OPTIONS", h, Screened::Action::kOptions, 0, ""});
  }
  {
    RequestHead h = speech();
    h.origin = "https://evil.example";
    cases.push_back({"a POST from a foreign page", h, Screened::Action::kRefuse, 403, "origin_not_allowed"});
    // This origin is not in the CORS list; it passes because its host equals the one in the Host
    // header.
    h.origin = "http://127.0.0.1:8080";
    cases.push_back({"a POST from the door's own page", h, Screened::Action::kServe, 0, ""});
  }
  {
    RequestHead h = speech();
    h.authorization = "Bearer wrong";
    cases.push_back({"a wrong key", h, Screened::Action::kRefuse, 401, "invalid_api_key"});
    // The wrong key from the case above is kept on purpose: health and page requests are served in
    // spite of it.
    h.path = "/healthz";
    h.method = "GET";
    cases.push_back({"health needs no key", h, Screened::Action::kServe, 0, ""});
    h.path = "/app.js";
    cases.push_back({"the page needs no key", h, Screened::Action::kServe, 0, ""});
  }
  // The first three are types an HTML form can send across origins without a preflight; the empty
  // one stands for an absent header.
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x", ""}) {
    RequestHead h = speech();
    h.content_type = type;
    cases.push_back({"a body that is not JSON", h, Screened::Action::kRefuse, 415, "unsupported_media_type"});
  }
  {
    RequestHead h = speech();
    // One byte over the limit of 1000.
    h.content_length = 1001;
    cases.push_back({"a declared body over the limit", h, Screened::Action::kRefuse, 413, "request_too_large"});
  }
  {
    // The live WebSocket: a GET, guarded like the rest; its key may come
    // as a subprotocol entry, which no other route takes.
    RequestHead h = speech();
    h.method = "GET";
    h.path = "/v1/audio/speech/live";
    // The type and length are cleared because an upgrade has no body; those checks apply to the
    // speech route only.
    h.content_type = "";
    h.content_length.reset();
    cases.push_back({"the live socket with the key's header", h, Screened::Action::kServe, 0, ""});
    h.authorization = "";
    cases.push_back({"the live socket without a key", h, Screened::Action::kRefuse, 401, "invalid_api_key"});
    h.websocket_protocols = "live-speech, bearer.k";
    cases.push_back({"the live socket with the key's subprotocol", h, Screened::Action::kServe, 0, ""});
    // The subprotocol key is still right here, so the origin check alone causes the refusal.
    h.origin = "https://evil.example";
    cases.push_back({"the live socket from a foreign page", h, Screened::Action::kRefuse, 403, "origin_not_allowed"});
    h.origin = "http://127.0.0.1:8080";
    cases.push_back({"the live socket from the door's own page", h, Screened::Action::kServe, 0, ""});
    // "kk" begins with the right key "k", so a mere prefix comparison would wrongly accept it.
    h.websocket_protocols = "live-speech, bearer.kk";
    cases.push_back(
        {"the live socket with a wrong subprotocol key", h, Screened::Action::kRefuse, 401, "invalid_api_key"});
    h.websocket_protocols = "live-speech, bearer.k";
    h.method = "POST";
    cases.push_back({"a POST on the live socket", h, Screened::Action::kRefuse, 405, "method_not_allowed"});
    // The same subprotocol entry that opened the live socket is ignored on this route, and the
    // Authorization header is still empty, so the key counts as missing.
    h.method = "GET";
    h.path = "/v1/models";
    cases.push_back({"the key's subprotocol elsewhere", h, Screened::Action::kRefuse, 401, "invalid_api_key"});
  }
  for (const Case& c : cases) {
    // The route is derived from the path as in real use, so the table exercises RouteOf as well.
    const Screened s = ScreenRequest(c.head, RouteOf(c.head.path, page), rules);
    EXPECT_EQ(s.action, c.action) << c.name;
    if (c.action == Screened::Action::kRefuse) {
      EXPECT_EQ(s.refusal.status, c.status) << c.name;
      EXPECT_EQ(s.refusal.code, c.code) << c.name;
      EXPECT_FALSE(s.refusal.message.empty()) << c.name;
    }
  }
  RequestHead get = speech();
  get.method = "PUT";
  // PUT is refused on both routes, and the refusal still carries the route's own list of methods.
  EXPECT_EQ(ScreenRequest(get, Route::kSpeech, rules).allow, "POST, OPTIONS");
  get.path = "/v1/models";
  EXPECT_EQ(ScreenRequest(get, Route::kModels, rules).allow, "GET, HEAD, OPTIONS");
}

TEST(BearerMatches, NeedsTheSchemeAndTheExactKey) {
  EXPECT_TRUE(BearerMatches("Bearer abc", "abc"));
  EXPECT_TRUE(BearerMatches("bearer abc", "abc"));
  // In turn: key too short, too long, wrong case, another scheme, no scheme, empty header, and a
  // second space, which makes the given key " abc".
  for (const char* wrong : {"Bearer ab", "Bearer abcd", "Bearer abC", "Basic abc", "abc", "", "Bearer  abc"}) {
    EXPECT_FALSE(BearerMatches(wrong, "abc")) << wrong;
  }
  // An empty key matches nothing, even when the text after the scheme is empty too.
  EXPECT_FALSE(BearerMatches("Bearer ", ""));
}

TEST(ProtocolKeyMatches, NeedsOneEntryWithThePrefixAndTheExactKey) {
  // The last value has a wrong key entry before the right one and a space before a comma: one
  // match is enough, and entries are trimmed.
  for (const char* ok : {"bearer.abc", "live-speech, bearer.abc", "bearer.x,bearer.abc , other"}) {
    EXPECT_TRUE(ProtocolKeyMatches(ok, "abc")) << ok;
  }
  // Unlike the Authorization scheme, the prefix is compared with case, so "Bearer.abc" fails.
  // "bearer.abc.x" fails because everything after the prefix is the key, here "abc.x".
  for (const char* wrong : {"", "abc", "bearer.ab", "bearer.abcd", "Bearer.abc", "bearer abc",
                            "live-speech, xbearer.abc", "bearer.abc.x"}) {
    EXPECT_FALSE(ProtocolKeyMatches(wrong, "abc")) << wrong;
  }
  EXPECT_FALSE(ProtocolKeyMatches("bearer.", ""));
  EXPECT_TRUE(OffersProtocol("bearer.k, live-speech", "live-speech"));
  // A protocol name must equal the whole entry; "live-speech.v2" merely starts with it.
  EXPECT_FALSE(OffersProtocol("bearer.k, live-speech.v2", "live-speech"));
  EXPECT_FALSE(OffersProtocol("", "live-speech"));
}

}  // namespace
}  // namespace tts_server::http
