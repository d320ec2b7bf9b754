// The gateway client against a real HTTP server on loopback; bodies are
// un-gzipped with zlib here, independently of the client's compressor.
#include "security-gateway/client/client.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <mutex>

#include "xnet/testing/servers.h"

namespace tw::sgclient {
namespace {

using xnet::testing::HttpServer;

// Inflates one whole gzip member. 16 + MAX_WBITS makes zlib expect a gzip header and trailer
// instead of a raw zlib stream. Each pass drains up to 4096 bytes, and the loop ends at the first
// code other than Z_OK, which must be Z_STREAM_END.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

class SgClientTest : public ::testing::Test {
 protected:
  SgClientTest()
      : server_([this](const xnet::testing::SeenRequest&, int fd) {
          // reply_ is read under mu_ because Answer changes it between cases.
          std::lock_guard<std::mutex> lk(mu_);
          (void)!::write(fd, reply_.data(), reply_.size());
        }) {}
  void Answer(std::string reply) {
    std::lock_guard<std::mutex> lk(mu_);
    reply_ = std::move(reply);
  }

  // mu_ and reply_ are declared before server_, so they are built before it and destroyed after
  // it, and they outlive its handler.
  std::mutex mu_;
  std::string reply_ = HttpServer::Reply(200, R"({"hashes":["a1","b2"],"known":1})");
  HttpServer server_;
};

TEST_F(SgClientTest, SavesSamplesAsGzippedJson) {
  Client c(server_.url("/sg"), "");
  auto r = c.SaveSamples({{"select 1", R"({"op":"Route"})", "", ""}, {"select <2>", "", "bad", ""}});
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.value.hashes, (std::vector<std::string>{"a1", "b2"}));
  auto seen = server_.requests().Recv();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method + " " + seen->target, "POST /sg/v1/queries/samples");
  EXPECT_EQ(seen->Header("Content-Encoding"), "gzip");
  EXPECT_EQ(seen->Header("Content-Type"), "application/json");
  // Even the empty token keeps the "Bearer " prefix.
  EXPECT_EQ(seen->Header("Authorization"), "Bearer ");
  EXPECT_EQ(seen->Header("User-Agent"), "tarnwhistle-sg-client/v0.1");
  EXPECT_EQ(Gunzip(seen->body),
            R"([{"text":"select 1","plan":{"op":"Route"},"planErrMsg":""},)"
            R"({"text":"select \u003c2\u003e","plan":null,"planErrMsg":"bad"}])");
}

TEST_F(SgClientTest, FailuresAreErrors) {
  struct Case {
    std::string reply;
    std::string error;  // empty: none
    std::size_t hashes;
  };
  // Each expected error is a substring of the message: "503 Service Unavailable" comes from the
  // status text, and "parse error" from the JSON parser's message.
  const Case cases[] = {
      {HttpServer::Reply(503, "busy"), "HTTP Status Code: 503 Service Unavailable", 0},
      {HttpServer::Reply(302, "", {{"Location", "http://elsewhere/"}}),
       "sg-client does not follow HTTP redirects", 0},
      {HttpServer::Reply(200, ""), "", 0},  // no identifiers: the caller's failure
      {HttpServer::Reply(200, "not json"), "parse error", 0},
  };
  for (const auto& c : cases) {
    Answer(c.reply);
    // A fresh client for every case, with a URL without a path, so no setting or state carries
    // from one case to the next.
    Client client(server_.url(), "");
    auto r = client.SaveSamples({{"select 1", "", "", ""}});
    if (c.error.empty()) {
      EXPECT_TRUE(r.error.ok()) << r.error.message();
    } else {
      EXPECT_NE(r.error.message().find(c.error), std::string::npos) << r.error.message();
    }
    EXPECT_EQ(r.value.hashes.size(), c.hashes);
    // Takes the request this case recorded, so the next case starts with none pending.
    server_.requests().Recv();
  }
}

TEST_F(SgClientTest, InvalidPlanFailsBeforeSending) {
  Client c(server_.url(), "");
  auto r = c.SaveSamples({{"select 1", "{not json", "", ""}});
  EXPECT_FALSE(r.error.ok());
  // No response and no recorded request mean the plan check stopped the call before anything was
  // sent.
  EXPECT_FALSE(r.response);
  EXPECT_EQ(server_.requests().size(), 0u);
}

}  // namespace
}  // namespace tw::sgclient
