// Certificate checks against a loopback HTTPS server whose chain ends in a
// test authority made for the run.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "xnet/http/http.h"
#include "xnet/testing/child.h"
#include "xnet/testing/servers.h"
#include "xnet/xnet.h"

namespace tw::xnet {
namespace {

using namespace std::chrono_literals;

// A test authority and a server certificate for 127.0.0.1 signed by it.
class TestPKI {
 public:
  TestPKI() {
    const std::string openssl = testing::FindProgram("openssl");
    if (openssl.empty()) return;
    const std::string log = dir_.File("openssl.log");
    dir_.Write("ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // Puts the program path in front, so each call lists only openssl's own arguments; the output
    // of all three runs goes to one log in the temporary directory.
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), openssl);
      return testing::RunProgram(args, log);
    };
    ok_ = run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-keyout", dir_.File("ca.key"), "-out", dir_.File("ca.pem"), "-days",
               "2", "-subj", "/CN=tw test root", "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"}) &&
          run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", dir_.File("srv.key"), "-out", dir_.File("srv.csr"), "-subj",
               "/CN=127.0.0.1"}) &&
          run({"x509", "-req", "-in", dir_.File("srv.csr"), "-CA", dir_.File("ca.pem"),
               "-CAkey", dir_.File("ca.key"), "-CAcreateserial", "-out", dir_.File("srv.pem"),
               "-days", "2", "-extfile", dir_.File("ext.cnf")});
  }
  bool ok() const { return ok_; }
  std::string ca() const { return dir_.File("ca.pem"); }
  std::string cert() const { return dir_.File("srv.pem"); }
  std::string key() const { return dir_.File("srv.key"); }

 private:
  testing::TempDir dir_;
  bool ok_ = false;
};

// Answers every request on a TLS connection with 200 "secure".
class HttpsServer {
 public:
  explicit HttpsServer(const TestPKI& pki) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate_chain_file(ctx_, pki.cert().c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, pki.key().c_str(), SSL_FILETYPE_PEM);
    // The TcpServer starts only after the context is loaded, because its connection threads call
    // Serve, which uses ctx_.
    tcp_ = std::make_unique<testing::TcpServer>([this](int fd) { Serve(fd); });
  }
  ~HttpsServer() {
    // tcp_ is reset first so its destructor joins every Serve thread before the context they share
    // is freed.
    tcp_.reset();
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(tcp_->port()) + "/"; }

 private:
  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // The request head is read and ignored; every request gets the same 200 reply with Connection:
    // close, after which the TLS session is shut down.
    if (SSL_accept(ssl) == 1) {
      std::string got;
      char buf[4096];
      int n;
      while (got.find("\r\n\r\n") == std::string::npos &&
             (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply = testing::HttpServer::Reply(200, "secure", {{"Connection", "close"}});
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Empties this thread's OpenSSL error queue, which failed handshakes in the rejection tests
    // fill.
    ERR_clear_error();
  }

  SSL_CTX* ctx_;
  std::unique_ptr<testing::TcpServer> tcp_;
};

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    // pki_ is built with the fixture, so a missing openssl program shows as a skip rather than a
    // failure.
    if (!pki_.ok()) GTEST_SKIP() << "the openssl program is needed to make test certificates";
    server_ = std::make_unique<HttpsServer>(pki_);
  }
  // Resets the network settings with both flags off after each test, so trust choices made in one
  // test do not carry into the next.
  void TearDown() override { ASSERT_TRUE(NetSetup("", false, false).ok()); }

  // NetSetup, then `system_roots` stands in for the system's trust store.
  Result<Response> GetWith(bool override_os_certs, bool skip, const std::string& system_roots) {
    EXPECT_TRUE(NetSetup("", override_os_certs, skip).ok());
    // Starts from the settings NetSetup produced and changes only roots_file, so the two flags
    // under test stay as NetSetup set them.
    NetSettings s = *CurrentNetSettings();
    s.roots_file = system_roots;
    SetNetSettings(s);
    Request req;
    req.url = server_->url();
    // A bounded timeout keeps a stalled handshake from hanging the test.
    req.timeout = 10s;
    return Do(req);
  }

  TestPKI pki_;
  std::unique_ptr<HttpsServer> server_;
};

TEST_F(Tls, UnknownAuthorityFailsByDefault) {
  // No root file and no skipping: the chain ends in an unknown authority, and the error has to
  // mention the certificate.
  auto resp = GetWith(false, false, "");
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.status().message().find("certificate"), std::string::npos)
      << resp.status().message();
}

TEST_F(Tls, TrustedRootPasses) {
  auto resp = GetWith(false, false, pki_.ca());
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(resp->body, "secure");
}

TEST_F(Tls, SkipCertsAcceptsAnyCertificate) {
  // Skipping is on with no roots at all, so the request succeeds only because the chain is not
  // checked.
  auto resp = GetWith(false, true, "");
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(resp->body, "secure");
}

TEST_F(Tls, OverrideOsCertsIgnoresTheSystemStore) {
  // The test root is supplied as the system store, but override_os_certs ignores that store, so
  // the same chain that passes in TrustedRootPasses is refused here.
  auto resp = GetWith(true, false, pki_.ca());
  ASSERT_FALSE(resp.ok()) << "a root trusted only by the system store was accepted";
  EXPECT_NE(resp.status().message().find("certificate"), std::string::npos)
      << resp.status().message();
}

}  // namespace
}  // namespace tw::xnet
