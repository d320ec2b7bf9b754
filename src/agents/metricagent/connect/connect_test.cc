#include "agents/metricagent/connect/connect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "core/health/testing/recorder.h"
#include "core/sync/chan.h"
#include "core/sync/task.h"
#include "log/testing/capture_sink.h"

namespace tw::metricagent {
namespace {

using std::chrono::seconds;

struct FakeConnector final : Connector {
  std::atomic<bool> healthy{false};
  std::atomic<int> setups{0};
  std::function<void()> after_failure;  // runs after each failed check
  std::string HostType() const override { return "vitess"; }
  Result<Credentials> SetupUser(const Credentials& c, const std::string&) override {
    ++setups;
    Credentials out = c;
    out["user"] = "monitor";
    out.erase("root");
    return out;
  }
  Attempt TryConnecting(const Credentials& c, const std::string&) override {
    Attempt a;
    a.creds = c;
    if (healthy) {
      a.client = std::string("client");
    } else {
      a.error = Status::Error("boom");
      if (after_failure) after_failure();
    }
    return a;
  }
};

// Records what the bootstrap reports; answers credential fetches with
// `fetch` and notes the simulated time of each.
struct Recorder {
  explicit Recorder(sync::Clock& c) : clock(c) {}
  sync::Clock& clock;
  std::function<CredentialsFetch()> fetch = [] {
    return CredentialsFetch{{}, "", {Status::Error("404"), 404, "404 Not Found"}};
  };
  sync::Chan<sync::TimePoint> fetches{100};
  sync::Chan<std::uint64_t> checkins_now{10};
  std::mutex mu;
  std::vector<apiclient::Assert> asserts;
  std::vector<FeatureState> features;
  std::vector<Credentials> stored;
  // The health reporter of each bootstrap call, with the name it started under.
  std::vector<std::pair<std::string, std::shared_ptr<health::testing::Recorder>>> health;
  std::uint32_t uptime = 0;

  ConnectServices Services() {
    ConnectServices s;
    s.GetCredentials = [this](std::uint64_t, const std::string& type) {
      EXPECT_EQ(type, "vitess");
      fetches.TrySend(clock.Now());
      return fetch();
    };
    s.SetCredentials = [this](std::uint64_t, const std::string&, const Credentials& c) {
      std::lock_guard<std::mutex> l(mu);
      stored.push_back(c);
      return apiclient::Reply{Status(), 204, "204 No Content"};
    };
    s.send_asserts = [this](const std::vector<apiclient::Assert>& a) {
      std::lock_guard<std::mutex> l(mu);
      asserts.insert(asserts.end(), a.begin(), a.end());
      return Status();
    };
    s.set_db_connection_feature = [this](FeatureState st, const std::string&, const std::string&) {
      std::lock_guard<std::mutex> l(mu);
      features.push_back(st);
    };
    s.send_checkin_now = [this](std::uint64_t host) { checkins_now.TrySend(host); };
    s.health = [this](const std::string& name) {
      std::lock_guard<std::mutex> l(mu);
      health.emplace_back(name, std::make_shared<health::testing::Recorder>());
      return health.back().second;
    };
    s.uptime = [this] { return uptime; };
    s.clock = &clock;
    return s;
  }
};

ConnectSettings Settings(bool fetch = true, std::string file = "") {
  return ConnectSettings{42, fetch, std::move(file), ""};
}

// Runs ConnectToDB on a task; `result` is valid once `done` is raised.
struct Attempting {
  std::optional<Connected> result;
  std::shared_ptr<sync::Signal> done;
  Attempting(Connector& c, sync::Signal& cancel, ConnectServices svc, ConnectSettings st) {
    done = sync::StartTask("connect-test", [this, &c, &cancel, svc, st] {
      result = ConnectToDB(c, {}, cancel, svc, st);
    });
  }
};

TEST(ConnectToDB, BackoffBetweenFetchesThenCancel) {
  struct Mode {
    const char* name;
    std::function<CredentialsFetch()> fetch;
  };
  const Mode modes[] = {
      {"fetch fails",
       [] {
         return CredentialsFetch{{}, "", {Status::Error("unavailable"), 503, "503 Service Unavailable"}};
       }},
      {"no credentials, check fails",
       [] {
         return CredentialsFetch{{}, "", {Status::Error("not found"), 404, "404 Not Found"}};
       }},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    sync::ManualClock clock;
    Recorder rec(clock);
    rec.fetch = m.fetch;
    FakeConnector conn;
    sync::Signal cancel;
    Attempting run(conn, cancel, rec.Services(), Settings());

    std::optional<sync::TimePoint> prev = rec.fetches.Recv();
    ASSERT_TRUE(prev);
    EXPECT_EQ(*prev, clock.Now()) << "the first fetch is not delayed";
    for (int d : {5, 10, 30, 61, 61, 61}) {
      clock.BlockUntilSleepers(1);
      ASSERT_EQ(*clock.NextDeadline() - clock.Now(), seconds(d));
      clock.Advance(seconds(d));
      std::optional<sync::TimePoint> at = rec.fetches.Recv();
      ASSERT_TRUE(at);
      EXPECT_EQ(*at - *prev, seconds(d));
      prev = at;
    }
    clock.BlockUntilSleepers(1);
    cancel.Raise();
    run.done->Wait();
    EXPECT_FALSE(run.result.has_value());
    std::lock_guard<std::mutex> l(rec.mu);
    EXPECT_TRUE(rec.asserts.empty()) << "nothing to report in the first 300 s without credentials";
  }
}

TEST(ConnectToDB, NotFoundGoesOnWithDefaultsAndConnects) {
  sync::ManualClock clock;
  Recorder rec(clock);
  FakeConnector conn;
  conn.healthy = true;
  sync::Signal cancel;
  for (int call = 0; call < 2; ++call) {
    Attempting run(conn, cancel, rec.Services(), Settings());
    run.done->Wait();
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(std::any_cast<std::string>(run.result->client), "client");
  }
  EXPECT_EQ(rec.checkins_now.Recv(), std::optional<std::uint64_t>(42));
  EXPECT_FALSE(rec.checkins_now.TryRecv()) << "only the first connection checks in at once";
  std::lock_guard<std::mutex> l(rec.mu);
  ASSERT_EQ(rec.asserts.size(), 2u);
  const apiclient::Assert& a = rec.asserts[0];
  EXPECT_TRUE(a.Passed);
  EXPECT_EQ(a.Severity, "warn");
  EXPECT_EQ(a.Condition, "agent.db.connection");
  EXPECT_EQ(a.Message, "Connected to the database successfully.");
  EXPECT_EQ(a.Host, 42u);
  EXPECT_EQ(a.CheckTs, 1'700'000'000u);
  EXPECT_EQ(rec.features, (std::vector<FeatureState>{FeatureState::kOk, FeatureState::kOk}));
  // Each call reports under its own fresh state.
  ASSERT_EQ(rec.health.size(), 2u);
  for (const auto& [name, reports] : rec.health) {
    EXPECT_EQ(name, "connectToDB");
    EXPECT_EQ(reports->reports(), (std::vector<std::string>{"ok", "exit"}));
  }
}

TEST(ConnectToDB, FailureAssertFollowsUptimeAndSource) {
  struct Case {
    const char* name;
    std::uint32_t uptime;
    Credentials fetched;
    std::string type;
    std::string want;  // empty: no assert
  };
  const Case cases[] = {
      {"early, nothing fetched", 10, {}, "", ""},
      {"late, nothing fetched",
       301,
       {},
       "",
       "Did not find any credentials for connecting to the database."},
      {"early, fetched",
       0,
       {{"user", "u"}},
       "database",
       "Could not connect to database using provided database credentials: boom"},
      {"early, from environment", 0, {{"user", "u"}}, "environment", ""},
      {"late, from environment",
       400,
       {{"user", "u"}},
       "environment",
       "Could not connect to database using provided environment credentials: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sync::ManualClock clock;
    Recorder rec(clock);
    rec.uptime = c.uptime;
    rec.fetch = [&c] { return CredentialsFetch{c.fetched, c.type, {Status(), 200, "200 OK"}}; };
    FakeConnector conn;
    sync::Signal cancel;
    conn.after_failure = [&] { cancel.Raise(); };  // one pass only
    Attempting run(conn, cancel, rec.Services(), Settings());
    run.done->Wait();
    EXPECT_FALSE(run.result.has_value());
    std::lock_guard<std::mutex> l(rec.mu);
    if (c.want.empty()) {
      EXPECT_TRUE(rec.asserts.empty());
    } else {
      ASSERT_EQ(rec.asserts.size(), 1u);
      EXPECT_EQ(rec.asserts[0].Message, c.want);
      EXPECT_EQ(rec.asserts[0].Severity, "crit");
      EXPECT_FALSE(rec.asserts[0].Passed);
    }
  }
}

struct FatalCalled {
  int code;
  std::string text;
};

TEST(ConnectToDB, WithoutFetchingAFailedCheckEndsTheProcess) {
  sync::ManualClock clock;
  Recorder rec(clock);
  FakeConnector conn;
  sync::Signal cancel;
  ConnectServices svc = rec.Services();
  svc.GetCredentials = [](std::uint64_t, const std::string&) -> CredentialsFetch {
    ADD_FAILURE() << "no API fetch without fetch-config";
    return {};
  };
  svc.Fatal = [](int code, const std::string& text) { throw FatalCalled{code, text}; };
  try {
    (void)ConnectToDB(conn, {{"user", "root"}, {"pass", "secret"}}, cancel, svc, Settings(false));
    ADD_FAILURE() << "returned";
  } catch (const FatalCalled& f) {
    EXPECT_EQ(f.code, 2);
    EXPECT_EQ(f.text, "cannot connect to db @ {root:****@:/} + {} : boom");
  }
}

TEST(ConnectToDB, RootCredentialsFileSetsUpMonitoringUser) {
  char path[] = "/tmp/tw-creds-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << R"({"user": "admin", "pass": "pw", "root": "true"})";
  sync::ManualClock clock;
  Recorder rec(clock);
  FakeConnector conn;
  conn.healthy = true;
  sync::Signal cancel;
  Attempting run(conn, cancel, rec.Services(), Settings(false, path));
  run.done->Wait();
  ::unlink(path);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(conn.setups.load(), 1);
  EXPECT_EQ(run.result->creds.at("user"), "monitor");
  EXPECT_EQ(run.result->creds.at("source"), "file");
  std::lock_guard<std::mutex> l(rec.mu);
  ASSERT_EQ(rec.stored.size(), 1u);
  EXPECT_EQ(rec.stored[0].at("user"), "monitor");
}

TEST(ReadJsonCreds, RefusesWhatIsNotAFilledObjectOfTexts) {
  char path[] = "/tmp/tw-creds-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto logged = std::make_shared<std::string>();
  log::SetSink(std::make_unique<log::testing::CaptureSink>(logged));
  // The last ones are truncated or broken inside the password: the warning
  // locates the fault without echoing the password.
  for (const char* body : {"{}", "[1]", "{\"user\": 5}", "not json",
                           "{\"user\":\"u\",\"pass\":\"MARKpw", "{\"pass\":\"MARKpw\n\"}",
                           "{\"pass\":\"MARKpw\\x\"}"}) {
    logged->clear();
    std::ofstream(path, std::ios::trunc) << body;
    Credentials c{{"keep", "me"}};
    EXPECT_FALSE(readJsonCreds(path, c)) << body;
    EXPECT_EQ(c.size(), 1u) << body;
    EXPECT_NE(logged->find("error reading from json credentials file"), std::string::npos)
        << *logged;
    EXPECT_EQ(logged->find("MARK"), std::string::npos) << *logged;
  }
  log::SetSink(nullptr);
  Credentials c;
  EXPECT_FALSE(readJsonCreds("", c));
  EXPECT_FALSE(readJsonCreds("/nonexistent/creds.json", c));
  ::unlink(path);
}

TEST(LoggingDSN, MasksThePassword) {
  Credentials c{{"user", "u"}, {"pass", "p"}, {"host", "h"}, {"port", "3306"}, {"db", "d"}};
  EXPECT_EQ(LoggingDSN(c, false), "u:p@h:3306/d");
  EXPECT_EQ(LoggingDSN(c, true), "u:****@h:3306/d");
  c["pass"] = "";
  EXPECT_EQ(LoggingDSN(c, true), "u:***@h:3306/d");
}

}  // namespace
}  // namespace tw::metricagent
