#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <map>

#include "xnet/proxy/dialer.h"
#include "xnet/proxy/per_host.h"
#include "xnet/proxy/socks5.h"
#include "xnet/url/url.h"
#include "xnet/testing/child.h"
#include "xnet/testing/servers.h"

namespace tw::xnet::proxy {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::SeenRequest;
using testing::TcpServer;

// What a scripted SOCKS5 peer answers at each step. A step whose answer is
// empty closes the connection instead; a short answer is sent, then the
// connection closes.
struct Script {
  std::string greeting_reply = std::string("\x05\x00", 2);
  std::string auth_reply = std::string("\x01\x00", 2);
  std::string connect_reply = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34", 10);
};

// A SOCKS5 peer written from the RFCs: it reads each client message whole,
// records it, and answers from the script.
class FakeSocks {
 public:
  explicit FakeSocks(Script s)
      : script_(std::move(s)), tcp_([this](int fd) { Serve(fd); }) {}
  std::string address() const { return tcp_.address(); }
  // The client's messages: greeting, [auth], connect request.
  sync::Chan<std::string>& seen() { return seen_; }

 private:
  bool Read(int fd, std::string& msg, std::size_t n) {
    std::string buf(n, '\0');
    if (n > 0 && !testing::ReadExactly(fd, buf.data(), n)) return false;
    msg += buf;
    return true;
  }
  bool Answer(int fd, const std::string& reply, std::size_t full) {
    if (reply.empty()) return false;
    testing::WriteAll(fd, reply);
    return reply.size() >= full;
  }
  void Serve(int fd) {
    std::string greet;
    if (!Read(fd, greet, 2) || !Read(fd, greet, static_cast<uint8_t>(greet[1]))) return;
    seen_.TrySend(greet);
    if (!Answer(fd, script_.greeting_reply, 2)) return;
    if (script_.greeting_reply[1] == 2) {
      std::string auth;
      if (!Read(fd, auth, 2) || !Read(fd, auth, static_cast<uint8_t>(auth[1])) ||
          !Read(fd, auth, 1) || !Read(fd, auth, static_cast<uint8_t>(auth.back()))) {
        return;
      }
      seen_.TrySend(auth);
      if (!Answer(fd, script_.auth_reply, 2) || script_.auth_reply[1] != 0) return;
    }
    std::string req;
    if (!Read(fd, req, 4)) return;
    const uint8_t type = static_cast<uint8_t>(req[3]);
    if (type == 1) {
      Read(fd, req, 4);
    } else if (type == 4) {
      Read(fd, req, 16);
    } else {
      Read(fd, req, 1);
      Read(fd, req, static_cast<uint8_t>(req.back()));
    }
    if (!Read(fd, req, 2)) return;
    seen_.TrySend(req);
    if (!Answer(fd, script_.connect_reply, 10)) return;
    tcp_.stopping().Wait();  // the tunnel stays open until the test ends
  }

  Script script_;
  sync::Chan<std::string> seen_{16};
  TcpServer tcp_;
};

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

std::shared_ptr<const Dialer> Through(const std::string& addr, std::optional<Auth> auth = {}) {
  return std::make_shared<Socks5Dialer>(addr, std::move(auth), Direct());
}

TEST(Socks5, HandshakeBytesOnTheWire) {
  FakeSocks fake({});
  struct Case {
    const char* name;
    std::optional<Auth> auth;
    std::string dest;
    std::string greeting;
    std::string connect;
  };
  const Case cases[] = {
      {"no auth, IPv4", std::nullopt, "10.1.2.3:3306", Bytes({5, 1, 0}),
       Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x0c, 0xea})},
      {"IPv6", std::nullopt, "[2001:db8::1]:443", Bytes({5, 1, 0}),
       Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb})},
      {"host name", std::nullopt, "db.example:80", Bytes({5, 1, 0}),
       Bytes({5, 1, 0, 3, 10}) + "db.example" + Bytes({0, 80})},
      {"user too long for the password method", Auth{std::string(256, 'u'), "p"}, "1.2.3.4:1",
       Bytes({5, 1, 0}), Bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 1})},
      {"empty user", Auth{"", "p"}, "1.2.3.4:1", Bytes({5, 1, 0}),
       Bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Through(fake.address(), c.auth)->Dial("tcp", c.dest);
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    EXPECT_EQ(fake.seen().Recv(), c.greeting);
    EXPECT_EQ(fake.seen().Recv(), c.connect);
  }
}

TEST(Socks5, UsernamePasswordMethod) {
  Script s;
  s.greeting_reply = Bytes({5, 2});
  FakeSocks fake(s);
  auto conn = Through(fake.address(), Auth{"bob", "pw"})->Dial("tcp", "1.2.3.4:5");
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  EXPECT_EQ(fake.seen().Recv(), Bytes({5, 2, 0, 2}));
  EXPECT_EQ(fake.seen().Recv(), Bytes({1, 3}) + "bob" + Bytes({2}) + "pw");
  EXPECT_EQ(fake.seen().Recv(), Bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 5}));
}

TEST(Socks5, ErrorsFromTheProxy) {
  struct Case {
    const char* name;
    Script script;
    std::optional<Auth> auth;
    std::string want;  // after "proxy: "
  };
  auto connect_status = [](int st) {
    Script s;
    s.connect_reply = Bytes({5, st, 0, 1, 0, 0, 0, 0, 0, 0});
    return s;
  };
  auto greeting = [](std::string g) {
    Script s;
    s.greeting_reply = std::move(g);
    return s;
  };
  auto bound = [](std::string reply) {
    Script s;
    s.connect_reply = std::move(reply);
    return s;
  };
  Script rejected = greeting(Bytes({5, 2}));
  rejected.auth_reply = Bytes({1, 1});
  std::vector<Case> cases = {
      {"version", greeting(Bytes({4, 0})), {}, "SOCKS5 proxy at ADDR has unexpected version 4"},
      {"no acceptable method", greeting(Bytes({5, 0xff})), {}, "SOCKS5 proxy at ADDR requires authentication"},
      {"password method not offered", greeting(Bytes({5, 2})), {}, "SOCKS5 proxy at ADDR requires authentication"},
      {"bad credentials", rejected, Auth{"u", "p"}, "SOCKS5 proxy at ADDR rejected username/password"},
      {"closed before greeting reply", greeting(""), {}, "failed to read greeting from SOCKS5 proxy at ADDR: EOF"},
      {"half a greeting reply", greeting(Bytes({5})), {}, "failed to read greeting from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"closed before auth reply", [] { Script s; s.greeting_reply = Bytes({5, 2}); s.auth_reply = ""; return s; }(), Auth{"u", "p"},
       "failed to read authentication reply from SOCKS5 proxy at ADDR: EOF"},
      {"closed before connect reply", bound(""), {}, "failed to read connect reply from SOCKS5 proxy at ADDR: EOF"},
      {"short connect reply", bound(Bytes({5, 0})), {}, "failed to read connect reply from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"unknown address type", bound(Bytes({5, 0, 0, 9})), {}, "got unknown address type 9 from SOCKS5 proxy at ADDR"},
      {"no domain length", bound(Bytes({5, 0, 0, 3})), {}, "failed to read domain length from SOCKS5 proxy at ADDR: EOF"},
      {"short domain", bound(Bytes({5, 0, 0, 3, 5, 'a'})), {}, "failed to read address from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"short IPv6", bound(Bytes({5, 0, 0, 4, 1, 2})), {}, "failed to read address from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"no port", bound(Bytes({5, 0, 0, 1, 1, 2, 3, 4})), {}, "failed to read port from SOCKS5 proxy at ADDR: EOF"},
  };
  const char* texts[] = {"", "general failure", "connection forbidden", "network unreachable",
                         "host unreachable", "connection refused", "TTL expired",
                         "command not supported", "address type not supported", "unknown error"};
  for (int st = 1; st <= 9; ++st) {
    cases.push_back({texts[st], connect_status(st), {},
                     std::string("SOCKS5 proxy at ADDR failed to connect: ") + texts[st]});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocks fake(c.script);
    auto conn = Through(fake.address(), c.auth)->Dial("tcp", "1.2.3.4:5");
    ASSERT_FALSE(conn.ok());
    std::string want = "proxy: " + c.want;
    want.replace(want.find("ADDR"), 4, fake.address());
    EXPECT_EQ(conn.status().message(), want);
  }
}

TEST(Socks5, ErrorsBeforeTheHandshake) {
  FakeSocks fake({});
  auto d = Through(fake.address());
  struct Case {
    const char* network;
    const char* dest;
    const char* want;
  };
  for (const Case& c : {
           Case{"udp", "1.2.3.4:5", "proxy: no support for SOCKS5 proxy connections of type udp"},
           Case{"tcp", "1.2.3.4:x", "proxy: failed to parse port number: x"},
           Case{"tcp", "1.2.3.4:0", "proxy: port number out of range: 0"},
           Case{"tcp", "1.2.3.4:65536", "proxy: port number out of range: 65536"},
           Case{"tcp", "1.2.3.4", "address 1.2.3.4: missing port in address"},
       }) {
    SCOPED_TRACE(c.dest);
    auto conn = d->Dial(c.network, c.dest);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.status().message(), c.want);
  }
  // Too long a name is refused before it is sent.
  const std::string name(256, 'h');
  auto conn = d->Dial("tcp", name + ":80");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().message(), "proxy: destination hostname too long: " + name);
}

TEST(Socks5, SilentProxyTimesOutAndCancels) {
  // A peer that accepts and never answers.
  sync::Signal release;
  TcpServer mute([&](int) { release.Wait(); });
  auto d = Through(mute.address());
  {
    IoLimits lim;
    lim.deadline = std::chrono::steady_clock::now() + 100ms;
    auto conn = d->Dial("tcp", "1.2.3.4:5", lim);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.status().kind(), ErrorKind::kTimeout);
    EXPECT_EQ(conn.status().message(),
              "proxy: failed to read greeting from SOCKS5 proxy at " + mute.address() +
                  ": i/o timeout");
  }
  {
    std::atomic<bool> cancel{true};
    IoLimits lim;
    lim.cancel = &cancel;
    auto conn = d->Dial("tcp", "1.2.3.4:5", lim);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.status().kind(), ErrorKind::kCanceled);
  }
  release.Raise();
}

// Sends a GET through `conn` and returns the whole answer.
std::string Fetch(Conn& conn, const std::string& path) {
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_TRUE(testing::WriteAll(conn.fd(), req));
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(conn.fd(), buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

class Microsocks : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testing::FindProgram("microsocks");
    if (bin_.empty()) GTEST_SKIP() << "microsocks is not installed";
  }
  std::unique_ptr<testing::Child> Start(int port, const std::string& user = "",
                                        const std::string& pass = "") {
    std::vector<std::string> argv = {bin_, "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
    auto child = std::make_unique<testing::Child>(argv);
    EXPECT_TRUE(child->WaitListening(port));
    return child;
  }
  std::string bin_;
};

TEST_F(Microsocks, TunnelsWithAndWithoutCredentials) {
  HttpServer target([](const SeenRequest& r, int fd) {
    testing::WriteAll(fd, HttpServer::Reply(200, "hello " + r.target));
  });
  const std::string dest = "127.0.0.1:" + std::to_string(target.port());
  {
    int port = testing::FreePort();
    auto socks = Start(port);
    auto d = FromURL("socks5://127.0.0.1:" + std::to_string(port), Direct());
    ASSERT_TRUE(d.ok()) << d.status().message();
    auto conn = (*d)->Dial("tcp", dest);
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    EXPECT_NE(Fetch(*conn, "/open").find("hello /open"), std::string::npos);
  }
  {
    int port = testing::FreePort();
    auto socks = Start(port, "agent", "s3cret");
    const std::string at = "127.0.0.1:" + std::to_string(port);
    auto good = FromURL("socks5://agent:s3cret@" + at, Direct());
    ASSERT_TRUE(good.ok());
    auto conn = (*good)->Dial("tcp", dest);
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    EXPECT_NE(Fetch(*conn, "/auth").find("hello /auth"), std::string::npos);

    auto wrong = (*FromURL("socks5://agent:nope@" + at, Direct()))->Dial("tcp", dest);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.status().message(), "proxy: SOCKS5 proxy at " + at + " rejected username/password");

    auto none = (*FromURL("socks5://" + at, Direct()))->Dial("tcp", dest);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.status().message(), "proxy: SOCKS5 proxy at " + at + " requires authentication");
  }
}

TEST(FromURL, Cases) {
  struct Case {
    const char* url;
    const char* addr;  // empty when an error is expected
    const char* user_or_error;
    const char* password;
  };
  const Case cases[] = {
      {"socks5://proxy.local", "proxy.local:1080", "", ""},
      {"socks://u:p%40ss@10.0.0.1:1081", "10.0.0.1:1081", "u", "p@ss"},
      {"SOCKS5://u@[::1]:9050/", "[::1]:9050", "u", ""},
      {"socks5://[::1]", "[::1]:1080", "", ""},
      {"http://proxy:3128", "", "proxy: unknown scheme: http", ""},
      {"socks5://proxy:0", "", "proxy: invalid port in proxy:0", ""},
      {"socks5://proxy:65536", "", "proxy: invalid port in proxy:65536", ""},
      // Addresses are read by the one URL parser, which refuses these itself.
      {"socks5://proxy:x", "", "parse \"socks5://proxy:x\": invalid port \":x\" after host", ""},
      {"socks5://a:b:c", "", "parse \"socks5://a:b:c\": invalid port \":c\" after host", ""},
      {"socks5:///nohost", "", "proxy: invalid URL", ""},
      {"proxy:1080", "", "proxy: invalid URL", ""},
      {"socks5://u:p%zz@h", "",
       "parse \"socks5://u:xxxxx@h\": invalid URL escape in user information", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto d = FromURL(c.url, Direct());
    if (*c.addr == '\0') {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.status().message(), c.user_or_error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.status().message();
    auto* s = dynamic_cast<const Socks5Dialer*>(d->get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), c.addr);
    if (*c.user_or_error == '\0') {
      EXPECT_FALSE(s->auth());
    } else {
      ASSERT_TRUE(s->auth());
      EXPECT_EQ(s->auth()->User, c.user_or_error);
      EXPECT_EQ(s->auth()->Password, c.password);
    }
  }
}

// Sets environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  ScopedEnv(std::map<std::string, std::string> vars) {
    for (const char* n : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      if (const char* v = std::getenv(n)) saved_[n] = v;
      ::unsetenv(n);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const char* n : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(n);
    }
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST(FromEnvironment, PicksTheFirstUsableVariable) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* addr;  // empty: the direct dialer
  };
  const Case cases[] = {
      {{}, ""},
      {{{"ALL_PROXY", "127.0.0.1:1081"}}, "127.0.0.1:1081"},
      {{{"SOCKS_SERVER", "socks5://s:1"}, {"ALL_PROXY", "a:2"}}, "s:1"},
      {{{"ALL_PROXY", "http://web:3128"}, {"all_proxy", "low:3"}}, "low:3"},
      {{{"SOCKS_SERVER", "socks5://bad:99999"}}, ""},
      {{{"all_proxy", "plain-host"}}, "plain-host:1080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    ScopedEnv env(c.env);
    auto d = FromEnvironment();
    if (*c.addr == '\0') {
      EXPECT_EQ(d, Direct());
      continue;
    }
    auto* s = dynamic_cast<const Socks5Dialer*>(d.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), c.addr);
  }
}

TEST(FromEnvironment, NoProxyWrapsTheDialer) {
  for (const char* var : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(var);
    ScopedEnv env({{"ALL_PROXY", "p:1"}, {var, "db1"}});
    auto d = FromEnvironment();
    auto* ph = dynamic_cast<const PerHost*>(d.get());
    ASSERT_NE(ph, nullptr);
    EXPECT_EQ(&ph->For("db1"), Direct().get());
    auto* s = dynamic_cast<const Socks5Dialer*>(&ph->For("db2"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), "p:1");
  }
}

// A dialer that only answers with its name.
class Named final : public Dialer {
 public:
  explicit Named(std::string n) : name(std::move(n)) {}
  Result<Conn> Dial(std::string_view, std::string_view, const IoLimits&) const override {
    return Status::Error(name);
  }
  std::string name;
};

TEST(PerHost, BypassRules) {
  auto proxy = std::make_shared<Named>("proxy");
  auto direct = std::make_shared<Named>("direct");
  PerHost ph(proxy, direct);
  ph.AddFromString(" 10.0.0.0/8, *.zone1,db1 ,, 192.168.1.1, fd00::/8, bad/99, host2., *.zone3.");
  ph.AddZone("zone2");
  ph.AddHost("db3");
  struct Case {
    const char* host;
    bool bypass;
  };
  for (const Case& c : {Case{"10.1.2.3", true}, Case{"11.1.2.3", false}, Case{"a.zone1", true},
                        Case{"zone1", true}, Case{"xzone1", false}, Case{"db1", true},
                        Case{"db2", false}, Case{"192.168.1.1", true}, Case{"192.168.1.2", false},
                        Case{"fd12::1", true}, Case{"fe80::1", false}, Case{"host2", true},
                        Case{"b.zone2", true}, Case{"zone2", true}, Case{"a.zone3", true},
                        Case{"db3", true}, Case{"::ffff:10.0.0.1", true}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(&ph.For(c.host), c.bypass ? static_cast<const Dialer*>(direct.get())
                                        : static_cast<const Dialer*>(proxy.get()));
  }
  auto r = ph.Dial("tcp", "10.9.9.9:80");
  EXPECT_EQ(r.status().message(), "direct");
  r = ph.Dial("tcp", "[fd00::1]:80");
  EXPECT_EQ(r.status().message(), "direct");
  r = ph.Dial("tcp", "db2:80");
  EXPECT_EQ(r.status().message(), "proxy");
  r = ph.Dial("tcp", "no-port");
  EXPECT_EQ(r.status().message(), "address no-port: missing port in address");
}

}  // namespace
}  // namespace tw::xnet::proxy
