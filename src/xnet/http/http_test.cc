#include "xnet/http/http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "log/testing/captured_log.h"
#include "core/text/text.h"
#include "xnet/http/header_lines.h"
#include "xnet/http/settings.h"
#include "xnet/testing/servers.h"

namespace tw::xnet {
namespace {

using testing::HttpServer;
using testing::SeenRequest;
using namespace std::chrono_literals;

// Each test starts from the default settings.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { SetNetSettings({}); }
};

TEST_F(HttpTest, GetSendsHeadersAndReturnsStatusHeadersBody) {
  HttpServer srv([](const SeenRequest& r, int fd) {
    testing::WriteAll(fd, HttpServer::Reply(404, "no " + r.target, {{"X-Answer", "42"}}));
  });
  Request req;
  req.url = srv.url("/debug/vars?a=1");
  req.headers = {{"X-Token", "t1"}, {"Accept", "application/json"}};
  auto resp = Do(req);
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(resp->status, 404);  // an HTTP error status is still an answer
  EXPECT_EQ(resp->body, "no /debug/vars?a=1");
  EXPECT_EQ(resp->Header("x-answer"), "42");
  auto seen = srv.requests().TryRecv();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "GET");
  EXPECT_EQ(seen->Header("X-Token"), "t1");
  EXPECT_EQ(seen->Header("Accept"), "application/json");
}

TEST_F(HttpTest, BodiesAreSentWithTheirMethodAndNoExpect) {
  HttpServer srv([](const SeenRequest& r, int fd) {
    testing::WriteAll(fd, HttpServer::Reply(200, r.method + ":" + r.body));
  });
  struct Case {
    const char* method;
    const char* body;
  };
  for (const Case& c : {Case{"POST", "{\"a\":1}"}, Case{"POST", ""}, Case{"PUT", "x"},
                        Case{"DELETE", ""}}) {
    SCOPED_TRACE(c.method + std::string(" ") + c.body);
    Request req;
    req.method = c.method;
    req.url = srv.url("/api");
    req.body = c.body;
    req.headers = {{"Content-Type", "application/json"}};
    auto resp = Do(req);
    ASSERT_TRUE(resp.ok()) << resp.status().message();
    EXPECT_EQ(resp->body, std::string(c.method) + ":" + c.body);
    auto seen = srv.requests().TryRecv();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Header("Expect"), "");
    if (std::string(c.method) != "DELETE") {
      EXPECT_EQ(seen->Header("Content-Length"), std::to_string(std::strlen(c.body)));
    }
  }
}

TEST_F(HttpTest, RedirectIsReturnedNotFollowed) {
  HttpServer srv([](const SeenRequest&, int fd) {
    testing::WriteAll(fd, HttpServer::Reply(302, "", {{"Location", "/elsewhere"}}));
  });
  Request req;
  req.url = srv.url("/start");
  auto resp = Do(req);
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->Header("Location"), "/elsewhere");
  ASSERT_TRUE(srv.requests().TryRecv());
  EXPECT_FALSE(srv.requests().TryRecv()) << "the redirect was followed";
}

// A stream that sends a head and two pieces, then stays open.
void OpenStream(HttpServer& srv, int fd) {
  testing::WriteAll(fd,
                    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: "
                    "chunked\r\n\r\n6\r\nline1\n\r\n6\r\nline2\n\r\n");
  srv.stopping().Wait();
}

TEST_F(HttpTest, StreamedBodyGoesToCallbacksAndCallerMayStop) {
  HttpServer* self = nullptr;
  HttpServer srv([&](const SeenRequest&, int fd) { OpenStream(*self, fd); });
  self = &srv;
  std::string got;
  int head_status = 0;
  Request req;
  req.url = srv.url("/debug/querylog");
  req.timeout = 0ms;  // a stream lives as long as it is read
  req.on_head = [&](const Response& head) {
    head_status = head.status;
    EXPECT_EQ(head.Header("Content-Type"), "text/plain");
    EXPECT_TRUE(got.empty()) << "head after body";
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    got.append(chunk);
    return got.find("line2\n") == std::string::npos;  // stop after the second line
  };
  auto resp = Do(req);
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(got, "line1\nline2\n");
  EXPECT_TRUE(resp->body.empty());
}

TEST_F(HttpTest, HeadCallbackCanRefuseTheStream) {
  HttpServer srv([](const SeenRequest&, int fd) {
    testing::WriteAll(fd, HttpServer::Reply(503, "busy"));
  });
  bool body_called = false;
  Request req;
  req.url = srv.url("/debug/querylog");
  req.on_head = [](const Response& head) { return head.status == 200; };
  req.on_body = [&](std::string_view) { return body_called = true; };
  auto resp = Do(req);
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(resp->status, 503);
  EXPECT_FALSE(body_called);
}

TEST_F(HttpTest, OverallTimeoutIsKTimeoutAndLogsTheCancellation) {
  HttpServer srv([&](const SeenRequest&, int) {});  // never answers
  Request req;
  req.url = srv.url("/slow?x=1");
  req.timeout = 150ms;
  log::testing::CapturedLog capture;
  auto resp = Do(req);
  const std::string logged = capture.Text();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.status().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(resp.status().message().rfind("Get \"" + req.url + "\": ", 0), 0u)
      << resp.status().message();
  EXPECT_NE(logged.find("Cancelling request with uri \"/slow?x=1\""), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Request with uri \"/slow?x=1\" successfully cancelled after "),
            std::string::npos)
      << logged;
}

TEST_F(HttpTest, SettingsDefaultTimeoutAndHeaderTimeoutApply) {
  HttpServer srv([&](const SeenRequest&, int) {});
  {
    NetSettings s;
    s.default_timeout = 100ms;
    SetNetSettings(s);
    Request req;
    req.url = srv.url("/");
    auto resp = Do(req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.status().kind(), ErrorKind::kTimeout);
  }
  {
    NetSettings s;
    s.header_timeout = 100ms;
    SetNetSettings(s);
    Request req;
    req.url = srv.url("/");
    auto resp = Do(req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.status().kind(), ErrorKind::kTimeout);
    EXPECT_NE(resp.status().message().find("timeout awaiting response headers"),
              std::string::npos);
  }
}

// A peer that accepts and then never speaks TLS: the handshake bound ends the
// request although no overall or header time-out would.
TEST_F(HttpTest, SilentTlsPeerCostsTheHandshakeTimeOut) {
  testing::TcpServer silent([&silent](int) { silent.stopping().Wait(); });
  NetSettings s;
  s.header_timeout = 0ms;
  s.tls_handshake_timeout = 200ms;
  SetNetSettings(s);
  Request req;
  req.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  req.timeout = 0ms;
  auto resp = Do(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.status().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(resp.status().message(),
            "Get " + text::Quote(req.url) + ": net/http: TLS handshake timeout");
}

TEST_F(HttpTest, CancellationEndsAWaitingRequestWithKCanceled) {
  HttpServer srv([&](const SeenRequest&, int) {});
  std::atomic<bool> cancel{false};
  Request req;
  req.url = srv.url("/hang");
  req.timeout = 0ms;
  req.cancel = &cancel;
  std::optional<Result<Response>> result;
  std::thread t([&] { result.emplace(Do(req)); });
  ASSERT_TRUE(srv.requests().Recv());  // the request is in flight
  cancel = true;
  t.join();
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->status().kind(), ErrorKind::kCanceled);
  EXPECT_NE(result->status().message().find("request canceled"), std::string::npos);

  // Already canceled: nothing is sent.
  auto again = Do(req);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().kind(), ErrorKind::kCanceled);
  EXPECT_FALSE(srv.requests().TryRecv());
}

TEST_F(HttpTest, CancellationDuringAStreamedBody) {
  HttpServer* self = nullptr;
  HttpServer srv([&](const SeenRequest&, int fd) { OpenStream(*self, fd); });
  self = &srv;
  std::atomic<bool> cancel{false};
  Request req;
  req.url = srv.url("/debug/querylog");
  req.timeout = 0ms;
  req.cancel = &cancel;
  req.on_body = [&](std::string_view) {
    cancel = true;
    return true;
  };
  auto resp = Do(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.status().kind(), ErrorKind::kCanceled);
}

TEST_F(HttpTest, ConnectionFailureIsNeitherTimeoutNorCancel) {
  int port;
  {
    HttpServer gone([](const SeenRequest&, int) {});
    port = gone.port();
  }
  Request req;
  req.url = "http://u:secret@127.0.0.1:" + std::to_string(port) + "/x";
  auto resp = Do(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.status().kind(), ErrorKind::kTimeout);
  EXPECT_NE(resp.status().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(resp.status().message().find("secret"), std::string::npos);
  EXPECT_EQ(resp.status().message().rfind("Get \"http://u:xxxxx@127.0.0.1:", 0), 0u)
      << resp.status().message();
}

// libcurl's own error texts can quote an address it was given, user
// information included; no password of the request reaches the error or
// the log, as written or escaped.
TEST_F(HttpTest, FailuresNeverQuoteAPassword) {
  int closed_port;
  {
    HttpServer gone([](const SeenRequest&, int) {});
    closed_port = gone.port();
  }
  HttpServer plain([](const SeenRequest&, int fd) {
    testing::WriteAll(fd, HttpServer::Reply(200, "not tls"));
  });
  const std::string port = std::to_string(plain.port());
  struct Case {
    const char* name;
    std::string url;
    std::string proxy;  // a fixed proxy when not empty
  };
  const Case cases[] = {
      {"refused port", "http://u:pw-MARK-1@127.0.0.1:" + std::to_string(closed_port) + "/", ""},
      {"bad host", "http://u:pw-MARK-1@bad_host.invalid/", ""},
      {"tls against plain", "https://u:pw-MARK-1@127.0.0.1:" + port + "/", ""},
      {"escaped password", "https://u:pw%2DMARK%2D1@127.0.0.1:" + port + "/", ""},
      {"unsupported proxy scheme", "http://127.0.0.1:" + port + "/", "bogus://p:pw-MARK-1@127.0.0.1:1"},
      {"bad proxy syntax", "http://127.0.0.1:" + port + "/", "http://p:pw-MARK-1@[::1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetSettings s;
    if (!c.proxy.empty()) {
      s.proxy_mode = NetSettings::ProxyMode::kFixed;
      s.proxy_url = c.proxy;
    }
    SetNetSettings(s);
    Request req;
    req.url = c.url;
    req.timeout = 3s;  // a guard for a resolver that never answers
    log::testing::CapturedLog capture(log::DEBUG);
    auto resp = Do(req);
    ASSERT_FALSE(resp.ok());
    const std::string& msg = resp.status().message();
    EXPECT_EQ(msg.find("MARK"), std::string::npos) << msg;
    EXPECT_EQ(capture.Text().find("MARK"), std::string::npos) << capture.Text();
  }
}

TEST_F(HttpTest, ConnectionsAreReused) {
  HttpServer srv([](const SeenRequest&, int fd) {
    testing::WriteAll(fd, HttpServer::Reply(200, "ok"));
  });
  Request req;
  req.url = srv.url("/");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Do(req).ok());
  EXPECT_EQ(srv.accepted(), 1);
}

// The watched endpoint's requests open their sockets elsewhere (in the
// joined network namespace): they never take the proxy, and their
// connections serve no other request.
TEST_F(HttpTest, RequestsWithTheirOwnSocketsGoDirectAndApart) {
  HttpServer endpoint([](const SeenRequest&, int fd) {
    testing::WriteAll(fd, HttpServer::Reply(200, "endpoint"));
  });
  HttpServer proxy([](const SeenRequest&, int fd) {
    testing::WriteAll(fd, HttpServer::Reply(200, "proxy"));
  });
  NetSettings s;
  s.proxy_mode = NetSettings::ProxyMode::kFixed;
  s.proxy_url = proxy.url("");
  SetNetSettings(s);

  std::atomic<int> opened{0};
  Request own;
  own.url = endpoint.url("/debug/vars");
  own.open_socket = [&](int family, int type, int protocol) {
    ++opened;
    return ::socket(family, type, protocol);
  };
  Request plain;
  plain.url = endpoint.url("/debug/vars");
  for (int i = 0; i < 2; ++i) {
    auto a = Do(own);
    ASSERT_TRUE(a.ok()) << a.status().message();
    EXPECT_EQ(a->body, "endpoint");
    auto b = Do(plain);
    ASSERT_TRUE(b.ok()) << b.status().message();
    EXPECT_EQ(b->body, "proxy");
  }
  EXPECT_EQ(opened.load(), 1) << "the opened connection is reused";
  EXPECT_EQ(endpoint.accepted(), 1);
  EXPECT_EQ(proxy.accepted(), 1);
}

TEST_F(HttpTest, SigV4SignsTheRequest) {
  HttpServer srv([](const SeenRequest&, int fd) {
    testing::WriteAll(fd, HttpServer::Reply(200, "{}"));
  });
  Request req;
  req.method = "POST";
  req.url = srv.url("/");
  req.body = "{\"Path\":\"/tw\"}";
  req.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                 {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}};
  req.sigv4 = AwsSigV4{"aws:amz:eu-west-1:ssm", "AKIDEXAMPLE", "secret", "session-1"};
  ASSERT_TRUE(Do(req).ok());
  auto seen = srv.requests().TryRecv();
  ASSERT_TRUE(seen);
  const std::string auth = seen->Header("Authorization");
  EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/", 0), 0u) << auth;
  EXPECT_NE(auth.find("/eu-west-1/ssm/aws4_request"), std::string::npos) << auth;
  // Every signed header must be one that is sent.
  EXPECT_NE(auth.find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;x-amz-target,"),
            std::string::npos)
      << auth;
  EXPECT_EQ(auth.find("secret"), std::string::npos);
  EXPECT_FALSE(seen->Header("X-Amz-Date").empty());
  EXPECT_EQ(seen->Header("X-Amz-Security-Token"), "session-1");
}

// The process's peak resident size in KiB since the last ResetPeakRss, read
// from /proc; 0 when the kernel does not say.
std::size_t PeakRssKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %zu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Starts a fresh peak: the next PeakRssKiB is the resident size from now on.
bool ResetPeakRss() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// A collected body past its limit ends the request with a clear error,
// whether its length was announced or it streams without end; nothing of it
// is kept, and the server is cut off long before it could fill memory.
TEST_F(HttpTest, CollectedBodiesAreBounded) {
  std::atomic<std::size_t> streamed{0};
  HttpServer srv([&streamed](const SeenRequest& r, int fd) {
    if (r.target == "/endless") {
      testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
      // Stops once the client hangs up, or after 1 GiB in case it never does.
      while (streamed.load() < (1u << 30) && testing::WriteAll(fd, chunk)) streamed += 0x4000;
      return;
    }
    const std::size_t n = r.target == "/big" ? (1u << 20) : 4096;
    testing::WriteAll(fd, HttpServer::Reply(200, std::string(n, 'y')));
  });
  struct Case {
    const char* path;
    std::size_t max_body;
    bool streamed;  // read through on_body instead of collected
    bool want_ok;
  };
  const Case cases[] = {
      {"/endless", 64u << 10, false, false},
      {"/big", 64u << 10, false, false},
      {"/exact", 4096, false, true},
      {"/exact", kSmallMaxBody - 1, false, false},
      {"/big", 64u << 10, true, true},  // the limit is for collected bodies only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    req.url = srv.url(c.path);
    req.max_body = c.max_body;
    std::size_t seen = 0;
    const bool peak_known = ResetPeakRss();
    const std::size_t rss_before = PeakRssKiB();
    if (c.streamed) {
      req.on_body = [&seen](std::string_view piece) {
        seen += piece.size();
        return true;
      };
    }
    auto resp = Do(req);
    if (peak_known) {
      // Memory stays flat: the peak grows by buffers, never by the stream.
      // (Resident counts are kept per thread and settle lazily, so a
      // reading may dip a little below the one before it.)
      const std::size_t peak = PeakRssKiB();
      const std::size_t grew = peak > rss_before ? peak - rss_before : 0;
      std::printf("%s (limit %zu): peak resident size grew by %zu KiB\n", c.path, c.max_body, grew);
      EXPECT_LT(grew, 8u << 10) << "KiB";
    }
    if (c.want_ok) {
      ASSERT_TRUE(resp.ok()) << resp.status().message();
      EXPECT_EQ(resp->body.size() + seen, c.streamed ? (1u << 20) : 4096u);
      continue;
    }
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.status().message(),
              "Get " + text::Quote(req.url) + ": response body larger than " +
                  std::to_string(c.max_body) + " bytes");
    EXPECT_TRUE(resp.status().is(ErrorKind::kInvalid));
  }
  srv.stopping().Raise();
  EXPECT_LT(streamed.load(), 64u << 20) << "the endless body was read on";
}

// A peer that sends header lines for ever costs the request, not memory.
TEST_F(HttpTest, EndlessHeadIsRefused) {
  std::atomic<std::size_t> sent{0};
  HttpServer srv([&sent](const SeenRequest&, int fd) {
    testing::WriteAll(fd, "HTTP/1.1 200 OK\r\n");
    const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    while (sent.load() < (1u << 30) && testing::WriteAll(fd, line)) sent += line.size();
  });
  Request req;
  req.url = srv.url("/");
  auto resp = Do(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.status().message(), "Get " + text::Quote(req.url) +
                                         ": response headers larger than " +
                                         std::to_string(kMaxHeaderBytes) + " bytes");
  EXPECT_TRUE(resp.status().is(ErrorKind::kInvalid));
  srv.stopping().Raise();
  EXPECT_LT(sent.load(), 64u << 20);
}

TEST(RedactURL, MasksOnlyThePassword) {
  EXPECT_EQ(RedactURL("http://u:p@h:1/a?b=c"), "http://u:xxxxx@h:1/a?b=c");
  EXPECT_EQ(RedactURL("socks5://u@h"), "socks5://u@h");
  EXPECT_EQ(RedactURL("http://h/a@b:c"), "http://h/a@b:c");
  EXPECT_EQ(RedactURL("http://h"), "http://h");
}

TEST(GoText, QuoteAndDuration) {
  EXPECT_EQ(text::Quote("/a?b=\"c\"\n\x01"), "\"/a?b=\\\"c\\\"\\n\\x01\"");
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  for (const Case& c : {Case{0ns, "0s"}, Case{12ns, "12ns"}, Case{1500ns, "1.5µs"},
                        Case{250ms, "250ms"}, Case{1234567ns, "1.234567ms"},
                        Case{1500ms, "1.5s"}, Case{90s, "1m30s"}, Case{3600s, "1h0m0s"},
                        Case{-2s, "-2s"}}) {
    EXPECT_EQ(text::FormatDuration(c.d), c.want);
  }
}

}  // namespace
}  // namespace tw::xnet
