/*
 * Tests NetSetup's proxy modes and time-outs, the environment proxy rules, real proxy programs
 * when they are installed, Dial's failure logging and the embedded root bundle. Tests that touch
 * proxy variables wrap them in a ScopedEnv so the runner's own environment cannot steer them, and
 * the echo handler answers with the request's method and target, which shows the path a request
 * took. Tests that start an external proxy use WithPrograms, which resets the settings afterwards,
 * and skip when the program is absent.
 */
#include "xnet/xnet.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "log/log.h"
#include "log/testing/captured_log.h"
#include "xnet/http/http.h"
#include "xnet/roots.h"
#include "xnet/testing/child.h"
#include "xnet/testing/servers.h"

namespace tw::xnet {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::SeenRequest;

// REQUEST_METHOD is among them because its presence makes "auto" ignore HTTP_PROXY.
const char* const kProxyVars[] = {"SOCKS_SERVER", "ALL_PROXY",  "all_proxy", "NO_PROXY",
                                  "no_proxy",     "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                  "https_proxy",  "REQUEST_METHOD"};

// Clears every proxy variable for the test, sets `vars`, restores after.
class ScopedEnv {
 public:
  // Saves and unsets every listed variable before setting `vars`, so a test sees only what it
  // names.
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const char* n : kProxyVars) {
      if (const char* v = std::getenv(n)) saved_[n] = v;
      ::unsetenv(n);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Unsets everything first, since a variable the test set may not have existed before.
  ~ScopedEnv() {
    for (const char* n : kProxyVars) ::unsetenv(n);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

HttpServer::Handler Echo() {
  // Answers with the method and target as received: a direct request shows only the path, e.g.
  // "GET /direct".
  return [](const SeenRequest& r, int fd) {
    testing::WriteAll(fd, HttpServer::Reply(200, r.method + " " + r.target));
  };
}

Result<Response> Get(const std::string& url) {
  Request req;
  req.url = url;
  req.timeout = 10s;
  return Do(req);
}

TEST(NetSetup, RejectsBadProxyURIsAndInstallsNothing) {
  // A known baseline; each bad case then passes both certificate flags, so any partial install
  // would show as changed settings.
  ASSERT_TRUE(NetSetup("", false, false).ok());
  auto before = CurrentNetSettings();
  struct Case {
    const char* uri;
    const char* want;
  };
  // The control-character case quotes the address with its password masked, and ":foo" has no
  // password to mask.
  for (const Case& c : {Case{"ftp://proxy:21", "unknown scheme ftp"},
                        Case{"socks5://proxy:0", "proxy: invalid port in proxy:0"},
                        Case{"socks5://", "proxy: invalid URL"},
                        Case{"http://u:p\x01@h", "parse \"http://u:xxxxx@h\": net/url: invalid control character in URL"},
                        Case{":foo", "parse \":foo\": missing protocol scheme"}}) {
    SCOPED_TRACE(c.uri);
    Status s = NetSetup(c.uri, true, true);
    EXPECT_EQ(s.message(), c.want);
    EXPECT_EQ(CurrentNetSettings(), before) << "settings changed on error";
  }
}

TEST(NetSetup, ModesAndTimeouts) {
  // HTTPS_PROXY and NO_PROXY are set throughout, so the first, empty-URI check shows the
  // environment is ignored.
  ScopedEnv env({{"HTTPS_PROXY", "envproxy:3128"}, {"NO_PROXY", ".corp"}});
  ASSERT_TRUE(NetSetup("", false, false).ok());
  auto s = CurrentNetSettings();
  EXPECT_EQ(s->proxy_mode, NetSettings::ProxyMode::kNone);
  EXPECT_EQ(s->default_timeout, 60s);
  EXPECT_EQ(s->connect_timeout, 30s);
  // Three quarters of the 30 s connect time-out.
  EXPECT_EQ(s->keepalive, 22500ms);
  EXPECT_FALSE(s->skip_verify);
  EXPECT_FALSE(s->roots_pem);

  ASSERT_TRUE(NetSetup("http://corp-proxy:3128", true, true).ok());
  s = CurrentNetSettings();
  EXPECT_EQ(s->proxy_mode, NetSettings::ProxyMode::kFixed);
  EXPECT_TRUE(s->skip_verify);
  ASSERT_TRUE(s->roots_pem);
  EXPECT_EQ(ProxyFor(*s, "http", "10.0.0.5", "80"), "http://corp-proxy:3128");
  // The fixed proxy is skipped for link-local 169.254.* hosts.
  EXPECT_EQ(ProxyFor(*s, "http", "169.254.169.254", "80"), "");  // instance metadata

  ASSERT_TRUE(NetSetup("auto", false, false).ok());
  s = CurrentNetSettings();
  EXPECT_EQ(s->proxy_mode, NetSettings::ProxyMode::kEnvironment);
  // With "auto" and no SOCKS variable, HTTPS_PROXY applies to https, plain http goes direct
  // because HTTP_PROXY is unset, and ".corp" in NO_PROXY exempts db.corp.
  EXPECT_EQ(ProxyFor(*s, "https", "api.example", "443"), "http://envproxy:3128");
  EXPECT_EQ(ProxyFor(*s, "http", "api.example", "80"), "");  // no HTTP_PROXY
  EXPECT_EQ(ProxyFor(*s, "https", "db.corp", "443"), "");
}

// The standard environment rules, as "auto" applies them.
TEST(NetSetup, EnvironmentProxyRules) {
  // Settings are built by hand so the rules can be tried without the environment or NetSetup.
  NetSettings s;
  s.proxy_mode = NetSettings::ProxyMode::kEnvironment;
  s.env_http_proxy = "http://p:1";
  s.env_https_proxy = "https://sp:2";
  s.env_no_proxy = "10.0.0.0/8, *.zone1, db1, .dot, 192.168.1.1, [::2], port.host:8080, ::3";
  struct Case {
    const char* scheme;
    const char* host;
    const char* port;
    const char* want;
  };
  for (const Case& c : {
           // Loopback names and addresses are never proxied though NO_PROXY does not list them; a
           // CIDR entry covers its range, a plain name also its sub-domains in any case, a leading
           // "." only sub-domains, and a host:port entry only that port. The scheme is matched in
           // any case.
           Case{"http", "api.example", "80", "http://p:1"},
           Case{"HTTPS", "api.example", "443", "https://sp:2"},
           Case{"http", "localhost", "80", ""},
           Case{"http", "127.0.0.9", "80", ""},
           Case{"http", "[::1]", "80", ""},
           Case{"http", "10.1.2.3", "80", ""},
           Case{"http", "11.1.2.3", "80", "http://p:1"},
           Case{"http", "a.zone1", "80", ""},
           Case{"http", "zone1", "80", "http://p:1"},  // "*." matches sub-domains only
           Case{"http", "DB1", "80", ""},
           Case{"http", "x.db1", "80", ""},
           Case{"http", "db2", "80", "http://p:1"},
           Case{"http", "a.dot", "80", ""},
           Case{"http", "dot", "80", "http://p:1"},
           Case{"http", "192.168.1.1", "80", ""},
           Case{"http", "[::2]", "80", ""},
           Case{"http", "::3", "80", ""},
           Case{"http", "port.host", "8080", ""},
           Case{"http", "port.host", "80", "http://p:1"},
       }) {
    SCOPED_TRACE(std::string(c.host) + ":" + c.port);
    EXPECT_EQ(ProxyFor(s, c.scheme, c.host, c.port), c.want);
  }
  // A lone "*" exempts every host; a proxy without a scheme is read as http.
  s.env_no_proxy = "*";
  EXPECT_EQ(ProxyFor(s, "http", "anything", "80"), "");
  s.env_no_proxy = "";
  s.env_http_proxy = "bare:3128";
  EXPECT_EQ(ProxyFor(s, "http", "x", "80"), "http://bare:3128");
}

TEST(NetSetup, EmptyProxyURIIgnoresTheEnvironment) {
  HttpServer envproxy(Echo());
  HttpServer target(Echo());
  // If the empty URI honoured either variable, the request would go to envproxy or to the SOCKS
  // address on port 1 instead of straight to target.
  ScopedEnv env({{"HTTP_PROXY", envproxy.url("")}, {"ALL_PROXY", "socks5://127.0.0.1:1"}});
  ASSERT_TRUE(NetSetup("", false, false).ok());
  auto resp = Get(target.url("/direct"));
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(resp->body, "GET /direct");
  EXPECT_FALSE(envproxy.requests().TryRecv());
}

TEST(NetSetup, AutoUsesTheEnvironmentHTTPSProxy) {
  // A proxy that refuses every tunnel: enough to see that it was asked.
  HttpServer envproxy([](const SeenRequest&, int fd) {
    testing::WriteAll(fd, HttpServer::Reply(403, ""));
  });
  ScopedEnv env({{"HTTPS_PROXY", envproxy.url("")}});
  ASSERT_TRUE(NetSetup("auto", false, false).ok());
  // The request fails at the tunnel; what matters is the CONNECT the proxy saw, naming the host
  // and the default https port.
  auto resp = Get("https://api.example.invalid/v1/x");
  ASSERT_FALSE(resp.ok());
  auto seen = envproxy.requests().TryRecv();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "CONNECT");
  EXPECT_EQ(seen->target, "api.example.invalid:443");
}

class WithPrograms : public ::testing::Test {
 protected:
  // Back to no proxy, so later tests do not route through a proxy that has stopped.
  void TearDown() override { ASSERT_TRUE(NetSetup("", false, false).ok()); }
  std::string Need(const std::string& name) {
    // An empty path means the program is not installed, which the tests turn into a skip.
    std::string p = testing::FindProgram(name);
    return p;
  }
};

TEST_F(WithPrograms, HttpProxyThroughTinyproxy) {
  const std::string bin = Need("tinyproxy");
  if (bin.empty()) GTEST_SKIP() << "tinyproxy is not installed";
  testing::TempDir dir;
  const int port = testing::FreePort();
  std::string conf = "Port " + std::to_string(port) +
                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\n"
                     "LogLevel Error\nLogFile \"" + dir.File("tinyproxy.log") + "\"\n";
  // Run as root, the proxy is told to drop to an unprivileged user and group.
  if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
  dir.Write("tinyproxy.conf", conf);
  testing::Child proxy({bin, "-d", "-c", dir.File("tinyproxy.conf")});
  ASSERT_TRUE(proxy.WaitListening(port));

  HttpServer target(Echo());
  ASSERT_TRUE(NetSetup("http://127.0.0.1:" + std::to_string(port), false, false).ok());
  auto resp = Get(target.url("/through"));
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(resp->body, "GET /through");
  auto seen = target.requests().TryRecv();
  ASSERT_TRUE(seen);
  // The Via header the proxy adds proves the request passed through it.
  EXPECT_NE(seen->Header("Via").find("tinyproxy"), std::string::npos) << seen->Header("Via");
}

std::unique_ptr<testing::Child> StartMicrosocks(const std::string& bin, int port) {
  auto c = std::make_unique<testing::Child>(
      std::vector<std::string>{bin, "-i", "127.0.0.1", "-p", std::to_string(port)});
  // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(c->WaitListening(port));
  return c;
}

TEST_F(WithPrograms, Socks5ProxyForEveryConnection) {
  const std::string bin = Need("microsocks");
  if (bin.empty()) GTEST_SKIP() << "microsocks is not installed";
  const int port = testing::FreePort();
  auto socks = StartMicrosocks(bin, port);
  HttpServer target(Echo());
  ASSERT_TRUE(NetSetup("socks5://127.0.0.1:" + std::to_string(port), false, false).ok());
  // By address, and by a name that only the proxy resolves.
  for (const std::string& url :
       {target.url("/a"), "http://localhost:" + std::to_string(target.port()) + "/b"}) {
    SCOPED_TRACE(url);
    auto resp = Get(url);
    ASSERT_TRUE(resp.ok()) << resp.status().message();
    // The echo shows only the path, since over SOCKS the request reaches the target as a direct
    // one would.
    EXPECT_EQ(resp->body, "GET " + url.substr(url.rfind('/')));
  }
}

TEST_F(WithPrograms, AutoWithASocksServerAndNoProxy) {
  const std::string bin = Need("microsocks");
  if (bin.empty()) GTEST_SKIP() << "microsocks is not installed";
  HttpServer target(Echo());
  {
    // The proxy is up: connections go through it.
    const int port = testing::FreePort();
    auto socks = StartMicrosocks(bin, port);
    // A value without a scheme still yields a SOCKS dialer, as the mode check shows.
    ScopedEnv env({{"ALL_PROXY", "127.0.0.1:" + std::to_string(port)}});
    ASSERT_TRUE(NetSetup("auto", false, false).ok());
    EXPECT_EQ(CurrentNetSettings()->proxy_mode, NetSettings::ProxyMode::kDialer);
    ASSERT_TRUE(Get(target.url("/via")).ok());
  }
  {
    // No proxy listens there: only the bypassed host can be reached.
    ScopedEnv env({{"SOCKS_SERVER", "127.0.0.1:" + std::to_string(testing::FreePort())},
                   {"NO_PROXY", "127.0.0.0/8"}});
    ASSERT_TRUE(NetSetup("auto", false, false).ok());
    auto direct = Get(target.url("/bypass"));
    ASSERT_TRUE(direct.ok()) << direct.status().message();
    auto proxied = Get("http://localhost:" + std::to_string(target.port()) + "/x");
    ASSERT_FALSE(proxied.ok());
    EXPECT_NE(proxied.status().message().find("connect: connection refused"), std::string::npos)
        << proxied.status().message();
  }
}

TEST(Dial, ConnectsAndLogsFailuresAtDebug) {
  HttpServer target(Echo());
  auto conn = Dial(nullptr, "tcp", "127.0.0.1:" + std::to_string(target.port()), 30s, 0ns);
  ASSERT_TRUE(conn.ok()) << conn.status().message();

  int closed_port;
  {
    HttpServer gone(Echo());
    // The server is gone at the end of the block, so its port now refuses connections.
    closed_port = gone.port();
  }
  log::testing::CapturedLog capture(log::DEBUG);
  const std::string addr = "127.0.0.1:" + std::to_string(closed_port);
  std::atomic<bool> cancel{false};
  // A cancel flag without a deadline still counts as a context, logged as "true"; durations are
  // logged formatted, 1500 ms as "1.5s" and 0 ns as "0s".
  proxy::IoLimits ctx{std::nullopt, &cancel};
  auto failed = Dial(&ctx, "tcp", addr, 1500ms, 0ns);
  const std::string logged = capture.Text();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_NE(logged.find("Dial(true, tcp, " + addr + ", 1.5s, 0s) failed: dial tcp " + addr +
                        ": connect: connection refused"),
            std::string::npos)
      << logged;
}

TEST(EmbeddedRoots, ParseAsAPublicBundle) {
  auto pem = EmbeddedRoots();
  ASSERT_TRUE(pem);
  // The same pointer twice shows the bundle is loaded once and shared.
  EXPECT_EQ(pem, EmbeddedRoots()) << "loaded more than once";
  EXPECT_GT(EmbeddedRootCount(), 50);
}

}  // namespace
}  // namespace tw::xnet
