#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "agents/tw-vitess-metrics/vitess/connect.h"
#include "core/sync/task.h"
#include "xnet/testing/child.h"
#include "xnet/testing/servers.h"

namespace tw::vitess {
namespace {

using xnet::testing::HttpServer;

std::unique_ptr<vitessDB> Open(const std::string& address) {
  Result<std::unique_ptr<vitessDB>> r = NewVitessDB(address);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

TEST(NewVitessDB, AddressTable) {
  struct Case {
    const char* in;
    const char* want;  // String() of the client, or the error
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:15000", "http://127.0.0.1:15000", true},
      {"http://vt:15000//", "http://vt:15000", true},
      {"HTTP://vt:15000", "http://vt:15000", true},
      {"https://[::1]:15000/", "https://[::1]:15000", true},
      {"http://mon:s3cr:t@vt:15000", "http://mon:....@vt:15000", true},
      {"http://mon:@vt:15000", "http://mon:...@vt:15000", true},
      {"http://mon@vt:15000", "http://mon@vt:15000", true},
      {"vt:65534", "http://vt:65534", true},
      {"ftp://vt:15000", R"(invalid VT URL: "ftp://vt:15000")", false},
      {"vt", R"(invalid VT URL: "http://vt")", false},
      {"http://:15000", R"(invalid VT URL: "http://:15000")", false},
      {"vt:15000/debug", R"(invalid VT URL: "http://vt:15000/debug")", false},
      {"vt:15000?a=1", R"(invalid VT URL: "http://vt:15000?a=1")", false},
      {"vt:15000#top", R"(invalid VT URL: "http://vt:15000#top")", false},
      {"vt:0", R"(invalid VT URL [port]: "http://vt:0")", false},
      {"vt:65535", R"(invalid VT URL [port]: "http://vt:65535")", false},
      {"vt:99999", R"(invalid VT URL [port]: "http://vt:99999")", false},
      {"vt:port",
       R"("http://vt:port" is not an URL: parse "http://vt:port": invalid port ":port" after host)",
       false},
      // A password never reaches the error text, whichever check fails.
      {"http://u:pw@vt:99999", R"(invalid VT URL [port]: "http://u:xxxxx@vt:99999")", false},
      {"ftp://u:pw@vt:1", R"(invalid VT URL: "ftp://u:xxxxx@vt:1")", false},
      {"http://u:p%zw@vt:1",
       R"("http://u:xxxxx@vt:1" is not an URL: parse "http://u:xxxxx@vt:1": )"
       R"(invalid URL escape in user information)",
       false},
      {"http://v t:1",
       R"("http://v t:1" is not an URL: parse "http://v t:1": invalid character " " in host name)",
       false},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<vitessDB>> db = NewVitessDB(c.in);
    if (c.ok) {
      ASSERT_TRUE(db.ok()) << c.in << ": " << db.status().message();
      EXPECT_EQ((*db)->String(), c.want) << c.in;
    } else {
      ASSERT_FALSE(db.ok()) << c.in;
      EXPECT_EQ(db.status().message(), c.want) << c.in;
    }
  }
}

TEST(ParseURL, OpaqueAndSchemelessTextsAreNotURLs) {
  EXPECT_EQ(parseURL("vt:15000").status().message(), R"("vt:15000" is not an URL: <nil>)");
  EXPECT_EQ(parseURL("127.0.0.1:15000").status().message(),
            R"("127.0.0.1:15000" is not an URL: parse "127.0.0.1:15000": first path segment )"
            R"(in URL cannot contain colon)");
}

// A server with a fixed answer per path; anything else is a 404.
HttpServer FixedServer(std::map<std::string, std::string> answers) {
  return HttpServer([answers = std::move(answers)](const xnet::testing::SeenRequest& r, int fd) {
    auto it = answers.find(r.target);
    xnet::testing::WriteAll(fd, it != answers.end() ? it->second : HttpServer::Reply(404, "nope"));
  });
}

TEST(Requests, StatusAnswersBecomeErrors) {
  HttpServer srv = FixedServer({
      {"/moved", HttpServer::Reply(301, "", {{"Location", "http://elsewhere:1/x"}})},
      {"/broken", HttpServer::Reply(500, "oops")},
      {"/vars",
       HttpServer::Reply(
           200, R"({"a": 1, "b": [2.5, "x"], "c": {"d": 12345678901234567890}} trailing)")},
      {"/bad", HttpServer::Reply(200, R"({"a": )")},
  });
  auto db = Open(("127.0.0.1:" + std::to_string(srv.port())));

  Result<std::string> moved = db->StringRequest("/moved");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.status().message(), R"(Get "http://elsewhere:1/x": HTTP redirects attempted)");
  EXPECT_EQ(srv.accepted(), 1) << "the redirect was followed";

  EXPECT_EQ(db->StringRequest("/broken").status().message(), "HTTP 500");
  nlohmann::json j;
  EXPECT_EQ(db->JsonRequest("/broken", &j).message(), "HTTP 500");
  EXPECT_FALSE(db->JsonRequest("/bad", &j).ok());

  ASSERT_TRUE(db->JsonRequest("/vars", &j).ok());
  EXPECT_TRUE(j["a"].is_number_float());
  EXPECT_TRUE(j["c"]["d"].is_number_float());
  EXPECT_EQ(j["b"][0].get<double>(), 2.5);

  EXPECT_THROW((void)db->JsonRequest("/vars", nullptr), Failure);
  db->Close();
  EXPECT_EQ(db->StringRequest("/vars").status().message(),
            "rawRequest: access to closed/uninitialized intVitessDB");
  EXPECT_THROW((void)db->String(), Failure);
}

TEST(Requests, TimeOutIsTheOnlyFailureOfItsKind) {
  HttpServer slow([](const xnet::testing::SeenRequest&, int) {});  // never answers
  auto db = Open(("127.0.0.1:" + std::to_string(slow.port())));
  db->SetTimeout(std::chrono::milliseconds(200));
  Result<std::string> r = db->StringRequest("/debug/vars");
  EXPECT_TRUE(r.status().is(ErrorKind::kTimeout)) << r.status().message();

  int unused = xnet::testing::FreePort();  // nothing listens there
  auto refused = Open(("127.0.0.1:" + std::to_string(unused)));
  Result<std::string> r2 = refused->StringRequest("/debug/vars");
  ASSERT_FALSE(r2.ok());
  EXPECT_FALSE(r2.status().is(ErrorKind::kTimeout)) << r2.status().message();
  EXPECT_FALSE(refused->StreamRequest("/x").status().is(ErrorKind::kTimeout));
}

TEST(Health, BodyMustBeExactlyOkOrNotOk) {
  struct Case {
    std::string answer;
    std::string error;  // empty: connected
  };
  const Case cases[] = {
      {HttpServer::Reply(200, "ok"), ""},
      {HttpServer::Reply(200, "not ok"), ""},
      {HttpServer::Reply(200, "ok\n"),
       R"(VT /debug/health: expected 'ok' or 'not ok' and got "ok\n")"},
      {HttpServer::Reply(500, "not ok: down"), "HTTP 500"},
      // A long answer is quoted by its start only; one past the health limit
      // is refused before it is read.
      {HttpServer::Reply(200, std::string(100, 'a')),
       "VT /debug/health: expected 'ok' or 'not ok' and got \"" + std::string(64, 'a') +
           "...\""},
      {HttpServer::Reply(200, std::string(5000, 'b')), "response body larger than 4096 bytes"},
      {HttpServer::Reply(302, "", {{"Location", "http://u:pw@elsewhere:1/" + std::string(100, 'p')}}),
       "Get \"http://u:xxxxx@elsewhere:1/" + std::string(37, 'p') + "...\": HTTP redirects attempted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    HttpServer srv = FixedServer({{"/debug/health", c.answer}});
    driver d("127.0.0.1:" + std::to_string(srv.port()));
    metricagent::Credentials creds{{"user", "u"}};
    EXPECT_EQ(d.HostType(), "vitess");
    EXPECT_EQ(*d.SetupUser(creds, ""), creds);
    metricagent::Attempt a = d.TryConnecting(creds, "");
    EXPECT_EQ(a.creds, creds);
    if (c.error.empty()) {
      ASSERT_TRUE(a.error.ok()) << a.error.message();
      auto db = std::any_cast<std::shared_ptr<vitessDB>>(a.client);
      EXPECT_EQ(db->String(), "http://127.0.0.1:" + std::to_string(srv.port()));
    } else {
      if (c.error.find("larger than") != std::string::npos) {
        EXPECT_NE(a.error.message().find(c.error), std::string::npos) << a.error.message();
      } else {
        EXPECT_EQ(a.error.message(), c.error);
      }
      EXPECT_FALSE(a.client.has_value());
    }
  }
}

// A stop during the bootstrap ends an attempt that waits on an endpoint
// that never answers, whether the stop comes before the request or while it
// is in flight.
TEST(Health, StopEndsAnAttemptOnASilentEndpoint) {
  HttpServer silent([](const xnet::testing::SeenRequest&, int) {});  // reads, never answers
  for (bool in_flight : {false, true}) {
    SCOPED_TRACE(in_flight ? "stop while waiting" : "stop before");
    sync::Signal stop;
    if (!in_flight) stop.Raise();
    driver d("127.0.0.1:" + std::to_string(silent.port()), &stop);
    metricagent::Attempt a;
    auto done = sync::StartTask("attempt", [&] { a = d.TryConnecting({}, ""); });
    if (in_flight) {
      ASSERT_TRUE(silent.requests().Recv());  // the health request is waiting
      stop.Raise();
    }
    done->Wait();
    EXPECT_TRUE(a.error.is(ErrorKind::kCanceled)) << a.error.message();
    EXPECT_FALSE(a.client.has_value());
  }
}

// The simulator of the watched process, started for one test.
class Simulator {
 public:
  Simulator(const std::string& kind, const std::string& rate) : port_(xnet::testing::FreePort()) {
    const char* root = std::getenv("TW_TEST_SOURCE_DIR");
    std::string script = std::string(root ? root : ".") + "/tools/vitess-sim/vitess_sim.py";
    child_ = std::make_unique<xnet::testing::Child>(
        std::vector<std::string>{"/usr/bin/python3", script, "--kind", kind, "--port",
                                 std::to_string(port_), "--querylog-rate", rate});
    ok_ = child_->WaitListening(port_);
  }
  bool ok() const { return ok_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::unique_ptr<xnet::testing::Child> child_;
  bool ok_ = false;
};

TEST(Stream, LinesArriveAndCloseFromAnotherTaskEndsTheRead) {
  Simulator sim("vtgate", "200");
  ASSERT_TRUE(sim.ok());
  auto db = Open((sim.address()));
  Result<Stream> s = db->StreamRequest("/debug/querylog");
  ASSERT_TRUE(s.ok()) << s.status().message();
  std::string line;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s->reader->ReadLine(line).ok());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_NE(line.find('\t'), std::string::npos);
  }
  s->cancel();
  EXPECT_TRUE(s->reader->ReadLine(line).is(ErrorKind::kCanceled));
  EXPECT_EQ(db->StreamRequest("/nope").status().message(), "HTTP 404");

  // A stream that stays silent: the reader waits until the client is closed
  // from another task.
  Simulator quiet("vtgate", "0");
  ASSERT_TRUE(quiet.ok());
  auto qdb = Open((quiet.address()));
  Result<Stream> qs = qdb->StreamRequest("/debug/querylog");
  ASSERT_TRUE(qs.ok()) << qs.status().message();
  sync::Chan<Status> result(1);
  auto reader = qs->reader;
  auto done = sync::StartTask("reader", [&] {
    std::string l;
    result.Send(reader->ReadLine(l));
  });
  EXPECT_FALSE(result.TryRecv().has_value());
  qdb->Close();
  std::optional<Status> got = result.Recv();
  done->Wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message(), "http: read on closed response body");
}

TEST(Stream, EndOfBodyIsEOFWithTheRest) {
  HttpServer srv = FixedServer({{"/log", HttpServer::Reply(200, "one\ntwo")}});
  auto db = Open(("127.0.0.1:" + std::to_string(srv.port())));
  Result<Stream> s = db->StreamRequest("/log");
  ASSERT_TRUE(s.ok());
  std::string line;
  ASSERT_TRUE(s->reader->ReadLine(line).ok());
  EXPECT_EQ(line, "one\n");
  Status st = s->reader->ReadLine(line);
  EXPECT_TRUE(st.is(ErrorKind::kClosed)) << st.message();
  EXPECT_EQ(st.message(), "EOF");
  EXPECT_EQ(line, "two");
}

}  // namespace
}  // namespace tw::vitess
