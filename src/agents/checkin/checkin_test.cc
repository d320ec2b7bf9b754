/*
 * Tests the check-in module against a ManualClock that starts at kT0, a RecordingApi that keeps
 * each request path and JSON body, and a LogCapture that counts log lines. Update and the State
 * objects from Start write one row per task into the table, and the expected exit status depends
 * on the row's previous status. Setup fixes the agent's identity, Send encodes the identity and
 * every row into one check-in body, and SendLoop is driven here by a pre-filled tick channel.
 * Startup and shutdown events are checked apart from their random UUIDs.
 */
#include "agents/checkin/checkin.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "agents/checkin/testing/checkin.h"
#include "core/errors/errors.h"

namespace tw::checkin {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::RecordingApi;

constexpr std::int64_t kT0 = 1'700'000'000;  // the ManualClock's default start

// An exit is stored as ExitedOK after no entry, an empty status, OK, Started or ExitedOK, and as
// ExitedWarn after Warn or ExitedWarn. Any other earlier status, even an unknown one, gives
// Exited. For example, a Warn row followed by Update("task", kExited, "bye") stores kExitedWarn.
TEST(CheckinUpdate, ExitIsMappedFromThePreviousStatus) {
  struct Case {
    const char* before;  // nullptr: no entry yet
    const char* stored;
  };
  const Case cases[] = {
      {nullptr, kExitedOK},       {"", kExitedOK},        {kOK, kExitedOK},
      {kStarted, kExitedOK},      {kExitedOK, kExitedOK}, {kWarn, kExitedWarn},
      {kExitedWarn, kExitedWarn}, {kError, kExited},      {kTimeout, kExited},
      {kUnfinished, kExited},     {"Bogus", kExited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before ? c.before : "(none)");
    sync::ManualClock clock;
    Checkin m(clock);
    if (c.before) m.Update("task", c.before, "before");
    // Moving the clock on shows that the row takes the exit call's time, kT0 + 5, and its event
    // "bye", replacing the "before" row.
    clock.Advance(5s);
    EXPECT_EQ(m.Update("task", kExited, "bye"), c.stored);
    EXPECT_EQ(m.Table().at("task"), (apiclient::AgentTaskStatus{"task", c.stored, "bye", kT0 + 5}));
  }
}

// Only kExited is remapped. An Exited row that gets another exit stays Exited, and Timeout
// replaces Warn as given.
TEST(CheckinUpdate, OtherStatusesAreStoredAsGiven) {
  sync::ManualClock clock;
  Checkin m(clock);
  m.Update("e", kError, "");
  EXPECT_EQ(m.Update("e", kExited, ""), kExited);
  EXPECT_EQ(m.Update("e", kExited, ""), kExited);
  EXPECT_EQ(m.Update("a", kWarn, "slow"), kWarn);
  EXPECT_EQ(m.Update("a", kTimeout, ""), kTimeout);
  EXPECT_EQ(m.Table().at("a").Status, kTimeout);
  // The newer call's empty event replaces "slow"; no earlier event is kept.
  EXPECT_EQ(m.Table().at("a").Event, "");
}

// A task's life through its State, as the table and a subscriber see it.
TEST(CheckinState, LastStateDecidesTheExitState) {
  struct Case {
    const char* name;
    std::function<void(State&)> run;
    std::vector<std::string> seen;
  };
  // The subscriber is attached after Start, so it never sees kStarted. It gets the stored status,
  // so a plain Exit shows up as ExitedOK, ExitedWarn or Exited.
  const Case cases[] = {
      {"start-exit", [](State&) {}, {kExitedOK}},
      {"warn", [](State& s) { s.Warn("slow"); }, {kWarn, kExitedWarn}},
      {"error", [](State& s) { s.Error("broken"); }, {kError, kExited}},
      {"unfinished", [](State& s) { s.Unfinished("creds"); }, {kUnfinished, kExited}},
      {"recovered",
       [](State& s) {
         s.Warn("x");
         s.Ok();
       },
       {kWarn, kOK, kExitedOK}},
      {"condok",
       [](State& s) {
         s.CondOk(true);
         s.CondOk(false);
       },
       {kOK, kError, kExited}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sync::ManualClock clock;
    Checkin m(clock);
    auto st = m.Start("task");
    EXPECT_EQ(st->Get(), kStarted);
    EXPECT_EQ(st->Name(), "task");
    std::vector<std::string> seen;
    st->Subscribe([&](const std::string& s) { seen.push_back(s); });
    c.run(*st);
    st->Exit();
    EXPECT_EQ(seen, c.seen);
    // Get reads the table row, which matches the last value the subscriber saw.
    EXPECT_EQ(st->Get(), c.seen.back());
  }
}

// Once exited, any further change throws a Failure that names the status and the task, and the
// stored ExitedOK row is left as it was.
TEST(CheckinState, ChangeAfterExitIsAProgrammingError) {
  sync::ManualClock clock;
  Checkin m(clock);
  auto st = m.Start("getDebugVars");
  st->Exit();
  try {
    st->Ok();
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "checkin OK for exited getDebugVars");
  }
  EXPECT_THROW(st->Exit(), Failure);
  EXPECT_EQ(st->Get(), kExitedOK);
}

// An ExitGuard destroyed during an exception records Error and then Exited without throwing, so
// the original Failure still propagates. The second guard finds the state already exited, changes
// nothing, and the subscriber stays at three entries.
TEST(CheckinState, UnwindingFailureIsReportedAndKeepsUnwinding) {
  sync::ManualClock clock;
  Checkin m(clock);
  auto st = m.Start("QueryLog");
  std::vector<std::string> seen;
  st->Subscribe([&](const std::string& s) { seen.push_back(s); });
  st->Ok();
  EXPECT_THROW(
      {
        health::ExitGuard guard(*st);
        throw Failure("boom");
      },
      Failure);
  EXPECT_EQ(seen, (std::vector<std::string>{kOK, kError, kExited}));
  EXPECT_EQ(st->Get(), kExited);

  // A second exit while unwinding is swallowed rather than ending the process.
  EXPECT_THROW(
      {
        health::ExitGuard guard(*st);
        throw Failure("again");
      },
      Failure);
  EXPECT_EQ(seen.size(), 3u);
}

// The build string is split into words on spaces. With fewer than two words the revision is empty,
// so a single word gives an empty revision even with a leading or trailing space. Otherwise the
// last word is used, so "a  b" gives "b".
TEST(CheckinSetup, RevisionIsTheLastWordOfTheBuildVersion) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.8.283 2024-05-01 3f2a9c1", "3f2a9c1"},
      {"abc123", ""},
      {" abc123", ""},
      {"v1 ", ""},
      {"", ""},
      {"a  b", "b"},
  };
  for (const auto& [build, sha] : cases) {
    SCOPED_TRACE(build);
    sync::ManualClock clock;
    Checkin m(clock);
    // Setup takes a null client, and the revision is still derived.
    m.Setup("agent", "1.0", build, nullptr);
    EXPECT_EQ(m.AgentStatus().Sha, sha);
  }
}

// Setup runs at kT0, which becomes "started". The rows carry their change times (kT0 + 10 and kT0
// + 12), and Send at kT0 + 15 supplies the top-level "ts". QueryLog is listed ahead of
// getDebugVars, which matches byte order of the names.
TEST(CheckinSend, BodyHoldsIdentityAndEveryTask) {
  sync::ManualClock clock;
  Checkin m(clock);
  RecordingApi api;
  LogCapture logs;
  m.Setup("tw-vitess-metrics", "1.8.283", "1.8.283 built abc123", &api);
  clock.Advance(10s);
  auto vars = m.Start("getDebugVars");
  vars->Ok();
  clock.Advance(2s);
  auto qlog = m.Start("QueryLog");
  qlog->Error("read <eof> & \"stopped\"");
  clock.Advance(3s);
  m.Send(42);

  auto calls = api.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/hosts/42/agents/tw-vitess-metrics/checkin");
  // The doubled braces are fmt escapes for literal braces, and "pid" is the test process's own id.
  EXPECT_EQ(calls[0].body,
            fmt::format("{{\"pid\":{},\"version\":\"1.8.283\",\"started\":1700000000,"
                        "\"sha\":\"abc123\",\"ts\":1700000015,\"tasks\":["
                        "{{\"name\":\"QueryLog\",\"status\":\"Error\","
                        "\"event\":\"read \\u003ceof\\u003e \\u0026 \\\"stopped\\\"\","
                        "\"ts\":1700000012}},"
                        "{{\"name\":\"getDebugVars\",\"status\":\"OK\",\"event\":\"\","
                        "\"ts\":1700000010}}]}}",
                        ::getpid()));
  EXPECT_EQ(logs.Count("checkin OK"), 1);
  // The report time is kept in the agent status.
  EXPECT_EQ(m.AgentStatus().Ts, kT0 + 15);
}

// A 200 reply logs "checkin OK" at INFO. Any other HTTP code with a good transport status logs the
// code and its reason text at INFO. A transport error logs its message at WARN.
TEST(CheckinSend, OutcomesAreLogged) {
  struct Case {
    const char* name;
    apiclient::Reply answer;
    const char* fail_with;
    const char* level;
    const char* line;
  };
  const Case cases[] = {
      {"ok", {Status::Ok(), 200, "200 OK"}, "", "[INFO]", "] checkin OK\n"},
      {"not 200",
       {Status::Ok(), 204, "204 No Content"},
       "",
       "[INFO]",
       "] checkin failed with http status 204 204 No Content\n"},
      {"error",
       {},
       "HTTP Status Code: 404 Not Found [sending 120 bytes]",
       "[WARN]",
       "] checkin failed: HTTP Status Code: 404 Not Found [sending 120 bytes]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sync::ManualClock clock;
    Checkin m(clock);
    RecordingApi api;
    // The "error" case leaves the reply empty, because fail_with makes RecordingApi return an
    // error reply.
    api.answer = c.answer;
    api.fail_with = c.fail_with;
    LogCapture logs;
    m.Setup("agent", "1", "1", &api);
    m.Send(1);
    EXPECT_THAT(logs.Text(), ::testing::StartsWith(c.level));
    EXPECT_THAT(logs.Text(), ::testing::HasSubstr(c.line));
    EXPECT_EQ(logs.Count("checkin OK"), std::string(c.name) == "ok" ? 1 : 0);
  }
}

// With no Setup there is no client, so Send only logs the failure and makes no call.
TEST(CheckinSend, WithoutClientNothingIsSent) {
  sync::ManualClock clock;
  Checkin m(clock);
  LogCapture logs;
  m.Send(1);
  EXPECT_EQ(logs.Count("checkin failed: no API client set up"), 1);
}

// The UUID differs on every event, so the test checks that it is 32 lowercase hex digits and then
// masks it so whole bodies can be compared.
std::string WithoutUuid(std::string body) {
  static const std::regex kUuid("\"uuid\":\"[0-9a-f]{32}\"");
  EXPECT_TRUE(std::regex_search(body, kUuid)) << body;
  return std::regex_replace(body, kUuid, "\"uuid\":\"-\"");
}

// The startup message is built from the agent name and version, while the shutdown message is
// passed through unchanged. Each event's "start" is the clock time at the call: kT0, then kT0 +
// 90.
TEST(CheckinEvents, StartupAndShutdownBodies) {
  sync::ManualClock clock;
  RecordingApi api;
  LogCapture logs;
  SendStartupEvent(api, 42, "tw-vitess-metrics", "1.8.283", clock);
  clock.Advance(90s);
  SendShutdownEvent(api, 42, "tw-vitess-metrics 1.8.283 stopped: signal received", clock);

  auto calls = api.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/events");
  EXPECT_EQ(WithoutUuid(calls[0].body),
            "{\"start\":1700000000,\"uuid\":\"-\",\"host\":42,\"type\":\"Agent Startup\","
            "\"group\":\"\",\"metric\":\"\",\"duration\":0,\"level\":\"info\",\"score\":0,"
            "\"digest\":\"0\",\"message\":\"tw-vitess-metrics starting version 1.8.283\","
            "\"meta\":\"\"}");
  EXPECT_EQ(WithoutUuid(calls[1].body),
            "{\"start\":1700000090,\"uuid\":\"-\",\"host\":42,\"type\":\"Agent Shutdown\","
            "\"group\":\"\",\"metric\":\"\",\"duration\":0,\"level\":\"info\",\"score\":0,"
            "\"digest\":\"0\",\"message\":\"tw-vitess-metrics 1.8.283 stopped: signal "
            "received\",\"meta\":\"\"}");
  EXPECT_NE(calls[0].body, calls[1].body);
  // Two events built at the same clock time still get different UUIDs.
  EXPECT_NE(StartupEvent(1, "a", "v", clock).UUID, StartupEvent(1, "a", "v", clock).UUID);
  EXPECT_EQ(logs.Count("sent agent startup event to API"), 1);
  EXPECT_EQ(logs.Count("sending shutdown event"), 1);
  EXPECT_EQ(logs.Count("could not"), 0);
}

// When every API call fails, both senders log the error and return without throwing.
TEST(CheckinEvents, FailuresAreLogged) {
  sync::ManualClock clock;
  RecordingApi api;
  api.fail_with = "HTTP nil response";
  LogCapture logs;
  SendStartupEvent(api, 1, "a", "v", clock);
  SendShutdownEvent(api, 1, "bye", clock);
  EXPECT_EQ(logs.Count("could not send agent startup event to API"), 1);
  EXPECT_EQ(logs.Count("could not send shutdown event: HTTP nil response"), 1);
}

// A clock that reads the time of the tick SendLoop took last from a queue
// filled with one tick per second: the loop runs on the test's thread and
// "now" is always the second being handled.
class FollowTicks final : public sync::Clock {
 public:
  // total is the number of ticks queued before the loop starts, so the number of ticks taken can
  // be worked out from the channel's remaining size.
  FollowTicks(sync::Chan<polytick::Tick>& ch, sync::TimePoint first, std::size_t total)
      : ch_(ch), first_(first), total_(total) {}
  sync::TimePoint Now() override {
    const std::size_t taken = total_ - ch_.size();
    // Example: with 360 ticks queued and 357 left, taken is 3 and Now is first + 2 s. Before any
    // tick is taken, Now is first.
    return first_ + std::chrono::seconds(taken == 0 ? 0 : taken - 1);
  }
  // The loop must be paced only by ticks, so any sleep fails the test.
  void WaitUntil(sync::Waiter&, sync::TimePoint) override { ADD_FAILURE() << "unexpected wait"; }

 private:
  sync::Chan<polytick::Tick>& ch_;
  sync::TimePoint first_;
  std::size_t total_;
};

// The "ts" member of each check-in body: the second it was sent.
std::vector<std::int64_t> CheckinTimes(RecordingApi& api) {
  // The pattern anchors on "sha", which comes just before the top-level "ts" in the body, so a
  // task row's "ts" is never matched.
  static const std::regex kTs("\"sha\":\"[^\"]*\",\"ts\":([0-9]+)");
  std::vector<std::int64_t> out;
  for (const auto& c : api.Calls()) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(c.body, m, kTs)) << c.body;
    out.push_back(std::stoll(m[1]));
  }
  return out;
}

std::vector<std::int64_t> RunSendLoop(const std::string& token, std::uint64_t host,
                                      std::int64_t first, std::size_t seconds) {
  // The capacity equals the tick count, so every Send below completes on this single thread
  // without a reader.
  sync::Chan<polytick::Tick> ticks(seconds);
  for (std::size_t i = 0; i < seconds; ++i) {
    ticks.Send(sync::TimePoint(std::chrono::seconds(first + static_cast<std::int64_t>(i))));
  }
  // Closing the channel ends SendLoop once the last tick has been handled.
  ticks.Close();
  FollowTicks clock(ticks, sync::TimePoint(std::chrono::seconds(first)), seconds);
  LogCapture logs;
  Checkin m(clock);
  RecordingApi api;
  m.Setup("agent", "1", "1", &api);
  m.SendLoop(token, host, ticks);
  return CheckinTimes(api);
}

void Md5(const unsigned char* data, std::size_t len, unsigned char* out) {
  unsigned int n = 0;
  // An ASSERT in a void helper only returns early from the helper; the failure is still recorded.
  ASSERT_EQ(EVP_Digest(data, len, out, &n, EVP_md5(), nullptr), 1);
}

std::uint32_t Md5FirstWord(const unsigned char* data, std::size_t len) {
  unsigned char d[16];
  Md5(data, len, d);
  // The first four digest bytes are read as a big-endian 32-bit word.
  return (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) |
         d[3];
}

// The second of minute `m` (a multiple of 60) at which an agent with this
// token and host checks in.
std::int64_t Slot(const std::string& token, std::uint64_t host, std::int64_t m) {
  // The seed is digest bytes 4 to 7 of "token:host", read big-endian.
  const std::string seed_text = token + ":" + std::to_string(host);
  unsigned char d[16];
  Md5(reinterpret_cast<const unsigned char*>(seed_text.data()), seed_text.size(), d);
  const std::uint32_t seed =
      (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) | d[7];
  // The minute start is added to the seed in 32-bit wrapping arithmetic, and its big-endian bytes
  // are hashed. The first word modulo 60 gives an offset from 0 to 59 seconds.
  const std::uint32_t v = static_cast<std::uint32_t>(m) + seed;
  const unsigned char be[4] = {static_cast<unsigned char>(v >> 24),
                               static_cast<unsigned char>(v >> 16),
                               static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  return m + Md5FirstWord(be, 4) % 60;
}

TEST(CheckinSendLoop, OncePerMinuteAtTheAgentsOwnSecond) {
  for (std::int64_t first : {kT0, kT0 + 40 /* on a whole minute */}) {
    SCOPED_TRACE(first);
    const auto times = RunSendLoop("secret-token", 42, first, 6 * 60);
    ASSERT_FALSE(times.empty());
    // kT0 + 40 is a whole minute (60 × 28333334), so both a mid-minute start and an on-minute
    // start are covered.
    EXPECT_EQ(times[0], first);  // the first tick checks in at once
    std::vector<std::int64_t> want{first};
    // Each later check-in falls in the minute after the previous one.
    for (std::int64_t prev = first;;) {
      // This rounds up to a multiple of 60. Example: prev = 1700000000 gives 1700000059 / 60 * 60
      // = 1700000040.
      const std::int64_t minute = (prev + 59) / 60 * 60;
      const std::int64_t at = Slot("secret-token", 42, minute);
      // A slot at or past the last tick's second can never be reached by the loop.
      if (at >= first + 6 * 60) break;
      want.push_back(at);
      prev = at;
    }
    EXPECT_EQ(times, want);
    std::set<std::int64_t> minutes;
    for (std::size_t i = 1; i < times.size(); ++i) minutes.insert(times[i] / 60);
    // Every check-in after the first falls in a different minute, so there is at most one per
    // minute.
    EXPECT_EQ(minutes.size(), times.size() - 1);
    EXPECT_GE(times.size(), 6u);
  }
}

// The same token and host give an identical schedule, and changing either one moves it.
TEST(CheckinSendLoop, ScheduleDependsOnTokenAndHostOnly) {
  const auto a = RunSendLoop("token-a", 7, kT0, 10 * 60);
  EXPECT_EQ(RunSendLoop("token-a", 7, kT0, 10 * 60), a);
  EXPECT_NE(RunSendLoop("token-b", 7, kT0, 10 * 60), a);
  EXPECT_NE(RunSendLoop("token-a", 8, kT0, 10 * 60), a);
}

}  // namespace
}  // namespace tw::checkin
