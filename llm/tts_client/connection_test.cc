/*
 * Checks how PlanConnection turns a target string and an environment into an RPC target plus a
 * proxy, or into an exact error text. Most of the tests walk a table of cases, and the environment
 * comes from FakeEnv, so proxy variables set on the machine running them have no influence. Dial
 * is called just for malformed targets, where it has to fail before there is anything to connect
 * to.
 */
#include "llm/tts_client/connection.h"

#include <map>

#include <gtest/gtest.h>

namespace tts {
namespace {

// The lambda takes the map over by move, so the lookup stays usable after the argument is gone. An
// absent name gives nullopt, which a caller can tell apart from a variable set to an empty string.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Connection, TargetsMapToRpcTargets) {
  struct Case {
    std::string target;
    std::string rpc_target;
  };
  const Case cases[] = {
      {"localhost:50051", "dns:///localhost:50051"},
      {"example.com:443", "dns:///example.com:443"},
      {"127.0.0.1:50051", "ipv4:127.0.0.1:50051"},
      {"[::1]:50051", "ipv6:[::1]:50051"},
      {":50051", "dns:///localhost:50051"},
      {"dns:///example.com:50051", "dns:///example.com:50051"},
      {"dns://8.8.8.8/example.com:50051", "dns://8.8.8.8/example.com:50051"},
      {"unix:///tmp/tts.sock", "unix:///tmp/tts.sock"},
      {"unix:relative.sock", "unix:relative.sock"},
  };
  for (const Case& c : cases) {
    Result<ConnectionPlan> plan = PlanConnection(c.target, FakeEnv({}));
    // Stops the test before plan-> is used on a failed result. The streamed plan.error() is
    // evaluated only when the assertion fails.
    ASSERT_TRUE(plan.ok()) << c.target << ": " << plan.error().text();
    EXPECT_EQ(plan->rpc_target, c.rpc_target) << c.target;
    EXPECT_EQ(plan->proxy, "") << c.target;
  }
}

TEST(Connection, MalformedTargetsAreRejected) {
  struct Case {
    std::string target;
    std::string error;
  };
  // The whole target is quoted first and the cause follows. Port 70000 is above 65535 and gets the
  // same wording as the non-numeric "port"; an IPv6 address without its closing bracket is told
  // apart from one with too many colons.
  const Case cases[] = {
      {"", "invalid target \"\": empty address"},
      {"localhost", "invalid target \"localhost\": address localhost: missing port in address"},
      {"a:b:c", "invalid target \"a:b:c\": address a:b:c: too many colons in address"},
      {"[::1:50051", "invalid target \"[::1:50051\": address [::1:50051: missing ']' in address"},
      {"host:port", "invalid target \"host:port\": invalid port \"port\""},
      {"host:70000", "invalid target \"host:70000\": invalid port \"70000\""},
      {"host name:1", "invalid target \"host name:1\": blank or control character in address"},
      {"dns:///", "invalid target \"dns:///\": missing host"},
      {"unix:", "invalid target \"unix:\": missing socket path"},
  };
  for (const Case& c : cases) {
    Result<ConnectionPlan> plan = PlanConnection(c.target, FakeEnv({}));
    ASSERT_FALSE(plan.ok()) << c.target;
    EXPECT_EQ(plan.error().text(), c.error);
    // Dial has to refuse the same targets, not just the planning step.
    EXPECT_FALSE(Dial(c.target, FakeEnv({})).ok()) << c.target;
  }
}

TEST(Connection, ProxyFromEnvironment) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string target;
    std::string proxy;  // expected; empty = direct
  };
  const Case cases[] = {
      {"upper case", {{"HTTPS_PROXY", "http://proxy:3128"}}, "example.com:1", "http://proxy:3128"},
      {"lower case", {{"https_proxy", "proxy:3128"}}, "example.com:1", "http://proxy:3128"},
      {"upper wins", {{"HTTPS_PROXY", "a:1"}, {"https_proxy", "b:2"}}, "example.com:1", "http://a:1"},
      {"credentials kept", {{"HTTPS_PROXY", "http://u:p@proxy:8080/"}}, "example.com:1", "http://u:p@proxy:8080"},
      {"default port", {{"HTTPS_PROXY", "proxy"}}, "example.com:1", "http://proxy:80"},
      {"http_proxy alone is not used", {{"http_proxy", "proxy:1"}}, "example.com:1", ""},
      {"loopback name", {{"HTTPS_PROXY", "proxy:1"}}, "localhost:50051", ""},
      {"loopback v4", {{"HTTPS_PROXY", "proxy:1"}}, "127.0.0.2:50051", ""},
      {"loopback v6", {{"HTTPS_PROXY", "proxy:1"}}, "[::1]:50051", ""},
      {"unix socket", {{"HTTPS_PROXY", "proxy:1"}}, "unix:///tmp/s", ""},
      {"dns target", {{"HTTPS_PROXY", "proxy:1"}}, "dns:///example.com:1", "http://proxy:1"},
      {"no_proxy star", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "*"}}, "example.com:1", ""},
      {"no_proxy domain", {{"HTTPS_PROXY", "proxy:1"}, {"no_proxy", "example.com"}}, "api.example.com:1", ""},
      {"no_proxy exact", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "x, Example.com"}}, "example.com:1", ""},
      {"no_proxy dot is subdomains only",
       {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", ".example.com"}},
       "example.com:1",
       "http://proxy:1"},
      {"no_proxy suffix must be a label",
       {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "ample.com"}},
       "example.com:1",
       "http://proxy:1"},
      {"no_proxy port", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "example.com:2"}}, "example.com:1", "http://proxy:1"},
      {"no_proxy cidr", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "10.1.2.3:1", ""},
      {"no_proxy cidr miss", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "11.1.2.3:1", "http://proxy:1"},
      {"no_proxy ip", {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "192.168.1.1"}}, "192.168.1.1:1", ""},
  };
  for (const Case& c : cases) {
    Result<ConnectionPlan> plan = PlanConnection(c.target, FakeEnv(c.env));
    ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.error().text();
    EXPECT_EQ(plan->proxy, c.proxy) << c.name;
  }
}

TEST(Connection, MalformedProxyIsAnError) {
  Result<ConnectionPlan> plan = PlanConnection("example.com:1", FakeEnv({{"HTTPS_PROXY", "socks5://proxy:1080"}}));
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().text(), "invalid proxy setting \"socks5://proxy:1080\": unsupported scheme \"socks5\"");
  // A proxy with a port but no host fails too; only the failure is checked here, not its wording.
  EXPECT_FALSE(PlanConnection("example.com:1", FakeEnv({{"HTTPS_PROXY", "http://:1"}})).ok());
  // A loopback target never looks at the proxy setting, malformed or not.
  EXPECT_TRUE(PlanConnection("localhost:1", FakeEnv({{"HTTPS_PROXY", "socks5://p:1"}})).ok());
}

}  // namespace
}  // namespace tts
