/*
 * Turns a target string into an address for gRPC plus an optional HTTP proxy, then opens a
 * plaintext channel from the two. PlanConnection classifies the target as a unix socket, a
 * resolver address or plain host:port, rewrites the last form into a resolver address, and keeps
 * the host and port for the proxy decision. Loopback hosts leave before the proxy variables are
 * read; other hosts go through the NO_PROXY match, and only then is the proxy setting parsed. Dial
 * carries the plan into channel arguments. The helpers keep no mutable shared state, and the
 * environment comes in through a callback.
 */
#include "llm/tts_client/connection.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "llm/base/format.h"

namespace tts {
namespace {

// 4 MiB (4 * 1024 * 1024); a larger incoming message fails its call.
constexpr int kMaxReceiveMessageBytes = 4194304;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7f can be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// substr clamps its length, so an `s` shorter than the prefix compares unequal instead of reading
// past its end.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// An IP address in 16 bytes (IPv4 in its first 4), for prefix comparisons.
struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  // Zero-filled, so the 12 bytes that IPv4 leaves unused are equal in any two IPv4 addresses and
  // whole arrays can be compared.
  std::array<unsigned char, 16> bytes{};
};

// Takes numeric addresses without brackets or port; anything else, host names included, gives
// nullopt and no name lookup is made.
std::optional<IpAddress> ParseIp(const std::string& text) {
  IpAddress ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool PrefixMatches(const IpAddress& a, const IpAddress& b, int bits) {
  if (a.family != b.family) return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

bool IsLoopback(const std::string& host) {
  if (Lower(host) == "localhost") return true;
  static const IpAddress kLoopback4 = *ParseIp("127.0.0.1");
  static const IpAddress kLoopback6 = *ParseIp("::1");
  std::optional<IpAddress> ip = ParseIp(host);
  return ip && (PrefixMatches(*ip, kLoopback4, 8) || PrefixMatches(*ip, kLoopback6, 128));
}

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port", "[v6]:port"; the error texts follow the usual wording
// of address parsers.
Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Error::New("address " + std::string(address) + ": " + std::string(why));
  };
  // The last colon separates the port. An unbracketed "::1" is therefore split into host ":" and
  // port "1", and the check on leftover colons below rejects it.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // The port's colon must directly follow the bracket. In "[::1]" the last colon lies inside the
    // brackets and the bracket ends the text, so the port is reported as missing.
    if (close + 1 != colon) {
      return fail(close + 1 == address.size() ? "missing port in address" : "too many colons in address");
    }
    hp.host = std::string(address.substr(1, close - 1));
  } else {
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find_first_of(":[]") != std::string::npos) return fail("too many colons in address");
  }
  hp.port = std::string(address.substr(colon + 1));
  return hp;
}

Error CheckPort(std::string_view target, const std::string& port) {
  // The limit of five digits keeps std::stoi below from throwing on overflow; "70000" passes here
  // and fails the range check. An empty port is refused, 0 is accepted.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(port) > 65535) {
    return Error::New("invalid target " + Quote(target) + ": invalid port " + Quote(port));
  }
  return Error();
}

// Whether the NO_PROXY list excludes host:port from proxying: "*" excludes
// all; an IP or CIDR entry matches addresses; a name matches itself and its
// subdomains (a leading "." or "*." matches subdomains only); an entry with a
// port matches that port only.
bool ExcludedFromProxy(const HostPort& target, std::string_view no_proxy) {
  const std::string host = Lower(target.host);
  const std::optional<IpAddress> host_ip = ParseIp(host);
  size_t start = 0;
  // `<=` lets an empty last entry through, where substr is still valid; after the last entry
  // `start` becomes size + 1 and the loop ends.
  while (start <= no_proxy.size()) {
    size_t end = no_proxy.find(',', start);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string entry = Lower(no_proxy.substr(start, end - start));
    start = end + 1;
    // For an all-blank entry the search gives npos and this erases everything; the next line's
    // npos + 1 then wraps to 0, which is harmless on an empty string.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (const size_t slash = entry.find('/'); slash != std::string::npos) {
      std::optional<IpAddress> net = ParseIp(entry.substr(0, slash));
      const std::string bits_text = entry.substr(slash + 1);
      if (net && host_ip && !bits_text.empty() && bits_text.size() <= 3 &&
          std::all_of(bits_text.begin(), bits_text.end(), ::isdigit)) {
        const int bits = std::stoi(bits_text);
        if (bits <= (net->family == AF_INET ? 32 : 128) && PrefixMatches(*host_ip, *net, bits)) {
          return true;
        }
      }
      continue;
    }
    std::string entry_host = entry;
    std::string entry_port;
    // A failed split means the entry has no port, as with "example.com" or a bare "::1", and the
    // whole entry is then taken as the host.
    if (Result<HostPort> hp = SplitHostPort(entry); hp.ok() && !ParseIp(entry)) {
      entry_host = hp->host;
      entry_port = hp->port;
    }
    if (!entry_port.empty() && entry_port != target.port) continue;
    if (std::optional<IpAddress> ip = ParseIp(entry_host)) {
      // Comparing parsed bytes makes different spellings of one IPv6 address equal, such as "::1"
      // and "0:0:0:0:0:0:0:1".
      if (host_ip && host_ip->family == ip->family && host_ip->bytes == ip->bytes) return true;
      continue;
    }
    // Leaves "*.example.com" as ".example.com", the same form as a leading-dot entry.
    if (StartsWith(entry_host, "*.")) entry_host.erase(0, 1);
    if (entry_host.empty()) continue;
    const bool match_host = entry_host[0] != '.';
    // The added dot ties the suffix match to a label boundary: "example.com" covers
    // "api.example.com" but not "notexample.com". The bare name is compared separately, without
    // the dot.
    if (match_host) entry_host.insert(0, ".");
    if ((host.size() >= entry_host.size() &&
         host.compare(host.size() - entry_host.size(), entry_host.size(), entry_host) == 0) ||
        (match_host && host == entry_host.substr(1))) {
      return true;
    }
  }
  return false;
}

// Normalises a proxy setting to "http://[userinfo@]host:port".
Result<std::string> ParseProxy(const std::string& setting) {
  auto fail = [&](std::string_view why) {
    return Error::New("invalid proxy setting " + Quote(setting) + ": " + std::string(why));
  };
  std::string rest = setting;
  if (const size_t sep = rest.find("://"); sep != std::string::npos) {
    const std::string scheme = Lower(rest.substr(0, sep));
    if (scheme != "http") return fail("unsupported scheme " + Quote(scheme));
    rest.erase(0, sep + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  // The last '@' ends the user info, so an earlier '@' in a password stays part of it. `userinfo`
  // keeps the separator for the rebuilt URL.
  const size_t at = rest.rfind('@');
  const std::string userinfo = at == std::string::npos ? "" : rest.substr(0, at + 1);
  std::string hostport = at == std::string::npos ? rest : rest.substr(at + 1);
  if (hostport.empty()) return fail("missing host");
  // A proxy without a port gets 80: "proxy.local" becomes "proxy.local:80" and "[::1]" becomes
  // "[::1]:80". back() needs the empty check above.
  if (hostport.back() == ']' || hostport.find(':') == std::string::npos) hostport += ":80";
  Result<HostPort> hp = SplitHostPort(hostport);
  if (!hp.ok()) return fail(hp.error().text());
  if (hp->host.empty()) return fail("missing host");
  // CheckPort's own text speaks of a target, so it is replaced by one that names the proxy
  // setting.
  if (Error err = CheckPort(setting, hp->port)) return fail("invalid port " + Quote(hp->port));
  return "http://" + userinfo + hostport;
}

// A variable set to the empty string counts as unset, so the lower-case name is still tried.
std::string FirstNonEmpty(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (std::optional<std::string> value = env(name); value && !value->empty()) return *value;
  }
  return "";
}

}  // namespace

std::optional<std::string> ProcessEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<ConnectionPlan> PlanConnection(std::string_view target, const EnvLookup& env) {
  auto invalid = [&](std::string_view why) {
    return Error::New("invalid target " + Quote(target) + ": " + std::string(why));
  };
  if (target.empty()) return invalid("empty address");
  // Unsigned comparison keeps bytes from 0x80 up out of the control range. NUL is refused too, so
  // later c_str() calls see the whole text.
  if (std::any_of(target.begin(), target.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; })) {
    return invalid("blank or control character in address");
  }

  ConnectionPlan plan;
  std::optional<HostPort> tcp;  // where a proxy decision applies
  if (StartsWith(target, "unix:") || StartsWith(target, "unix-abstract:")) {
    const std::string_view rest = target.substr(target.find(':') + 1);
    if (rest.empty() || rest == "//" || (StartsWith(rest, "//") && !StartsWith(rest, "///"))) {
      return invalid("missing socket path");
    }
    plan.rpc_target = std::string(target);
  } else if (StartsWith(target, "dns:") || StartsWith(target, "ipv4:") || StartsWith(target, "ipv6:")) {
    std::string_view rest = target.substr(target.find(':') + 1);
    if (StartsWith(rest, "//")) {
      const size_t slash = rest.find('/', 2);
      if (slash == std::string_view::npos) return invalid("missing host");
      rest.remove_prefix(slash + 1);
    }
    // Only the first address of a list drives the proxy decision; rpc_target keeps the full list.
    rest = rest.substr(0, rest.find(','));
    if (rest.empty()) return invalid("missing host");
    Result<HostPort> hp = SplitHostPort(rest);
    // The port is optional in these forms, so text that does not split becomes the host with an
    // empty port. Such a target matches no NO_PROXY entry that names a port.
    tcp = hp.ok() ? *hp : HostPort{std::string(rest), ""};
    if (tcp->host.empty()) return invalid("missing host");
    plan.rpc_target = std::string(target);
  } else {
    Result<HostPort> hp = SplitHostPort(target);
    if (!hp.ok()) return invalid(hp.error().text());
    if (Error err = CheckPort(target, hp->port)) return err;
    tcp = *hp;
    // ":50051" means this machine, and so also takes the loopback exit below.
    if (tcp->host.empty()) tcp->host = "localhost";
    std::optional<IpAddress> ip = ParseIp(tcp->host);
    if (ip && ip->family == AF_INET) {
      plan.rpc_target = "ipv4:" + tcp->host + ":" + tcp->port;
    } else if (ip) {
      // SplitHostPort removed the brackets; they go back so that the port stays distinct from the
      // address.
      plan.rpc_target = "ipv6:[" + tcp->host + "]:" + tcp->port;
    } else {
      plan.rpc_target = "dns:///" + tcp->host + ":" + tcp->port;
    }
  }

  // `tcp` is unset only for unix sockets. Leaving here, before the proxy is parsed, means a
  // malformed proxy setting cannot fail a local connection; an excluded host gets the same
  // treatment below.
  if (!tcp || IsLoopback(tcp->host)) return plan;
  const std::string proxy = FirstNonEmpty(env, "HTTPS_PROXY", "https_proxy");
  if (proxy.empty() || ExcludedFromProxy(*tcp, FirstNonEmpty(env, "NO_PROXY", "no_proxy"))) {
    return plan;
  }
  Result<std::string> parsed = ParseProxy(proxy);
  if (!parsed.ok()) return parsed.error();
  plan.proxy = std::move(parsed).value();
  return plan;
}

Result<std::shared_ptr<grpc::Channel>> Dial(std::string_view target, const EnvLookup& env,
                                            grpc::ChannelArguments args) {
  Result<ConnectionPlan> plan = PlanConnection(target, env);
  if (!plan.ok()) return plan.error();
  // `args` is this function's own copy, and the limit is set after the caller's values so that it
  // takes precedence.
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  // The library would otherwise apply its own reading of the proxy
  // variables (lower case only, loopback included); the plan decides.
  if (plan->proxy.empty()) {
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  } else {
    args.SetString(GRPC_ARG_HTTP_PROXY, plan->proxy);
  }
  return grpc::CreateCustomChannel(plan->rpc_target, grpc::InsecureChannelCredentials(), args);
}

}  // namespace tts
