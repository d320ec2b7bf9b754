/*
 * Checks the reporter's points over successive totals and the task loop driven by a manual clock.
 * The task test advances the clock tick by tick, reads each Sample from `out`, then stops the
 * ticker and checks the health check-ins and the unsubscription.
 */
#include "api-client/traffic.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/health/testing/recorder.h"
#include "core/sync/clock.h"
#include "core/sync/task.h"

namespace tw::apiclient {
namespace {

using std::chrono::seconds;

struct Point {
  std::string name;
  double value;
  uint8_t type;
  bool operator==(const Point&) const = default;
};

std::vector<Point> PointsOf(const telemetry::Sample& s) {
  std::vector<Point> out;
  for (const auto& p : s.Points) out.push_back({p.Name, p.Value, p.Type});
  // Sorting by name lets the expectations ignore the order in which points were added.
  std::sort(out.begin(), out.end(), [](const Point& a, const Point& b) { return a.name < b.name; });
  return out;
}

TEST(TrafficReporter, TotalsAndIncreases) {
  TrafficReporter r(77, "TW Vitess/Metrics");
  const std::string n = "agents.tw_vitess_metrics.api.";

  // The first report counts from zero, so the agents.all increases equal the totals, 3 and 120.
  // 'c' and 'd' are the type bytes that kCounter and kDerive points carry.
  telemetry::Sample first = r.Report({3, 120, {{"hosts", 100}, {"Queries.x", 20}}}, 1000);
  EXPECT_EQ(first.Host, 77u);
  EXPECT_EQ(first.Timestamp, 1000u);
  EXPECT_EQ(PointsOf(first), (std::vector<Point>{
                                 {"agents.all.api.total.bytes_sent", 120, 'c'},
                                 {"agents.all.api.total.req_count", 3, 'c'},
                                 {n + "hosts.bytes_sent", 100, 'd'},
                                 {n + "queries_x.bytes_sent", 20, 'd'},
                                 {n + "total.bytes_sent", 120, 'd'},
                                 {n + "total.req_count", 3, 'd'},
                             }));

  // Only requests without bodies since: no byte counter.
  telemetry::Sample second = r.Report({5, 120, {{"hosts", 100}, {"Queries.x", 20}}}, 1001);
  EXPECT_FALSE(second.Has("agents.all.api.total.bytes_sent"));
  // 5 requests after 3 gives an increase of 2.
  EXPECT_EQ(second.Points.Find("agents.all.api.total.req_count")->Value, 2);

  // Nothing new: the totals only.
  telemetry::Sample third = r.Report({5, 120, {}}, 1002);
  // With unchanged totals and no segments, only the two per-agent totals remain.
  EXPECT_EQ(PointsOf(third), (std::vector<Point>{{n + "total.bytes_sent", 120, 'd'},
                                                 {n + "total.req_count", 5, 'd'}}));
}

TEST(TrafficTask, ReportsEachTickUntilTheTickerStops) {
  constexpr int64_t kStart = 1'700'000'000;
  // Starting half a second into a second puts the aligned first tick 500 ms ahead, at kStart + 1.
  sync::ManualClock clock(sync::TimePoint(seconds(kStart) + std::chrono::milliseconds(500)));
  auto ticker = polytick::Ticker::New(seconds(1), seconds(1), clock);
  auto sub = ticker->Subscribe(kTrafficTaskName);
  sub->C();  // started before the first tick can come

  health::testing::Recorder health;
  std::atomic<uint64_t> requests{0};
  TrafficTaskConfig cfg;
  cfg.host_id = 9;
  cfg.agent_name = "tw-vitess-metrics";
  cfg.health = &health;
  cfg.stats = [&] { return Stats{requests.load(), 0, {}}; };
  sync::Chan<telemetry::Sample> out(4);
  auto done = sync::StartTask("traffic", [&] { RunApiTraffic(cfg, sub, out); });

  // Waiting until the ticker driver sleeps ensures that the Advance lands on a pending sleep and
  // fires the tick.
  clock.BlockUntilSleepers(1);
  clock.Advance(std::chrono::milliseconds(500));  // the aligned first tick
  std::optional<telemetry::Sample> s = out.Recv();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Host, 9u);
  EXPECT_EQ(s->Timestamp, static_cast<ts::Ts>(kStart + 1));
  // At the first tick requests are still 0, so only the per-agent total appears, with no
  // agents.all request point.
  EXPECT_EQ(s->Points.Find("agents.tw_vitess_metrics.api.total.req_count")->Value, 0);

  requests = 4;
  clock.BlockUntilSleepers(1);
  clock.Advance(seconds(1));
  s = out.Recv();
  ASSERT_TRUE(s.has_value());
  // Requests went from 0 to 4 between ticks, so the increase is 4.
  EXPECT_EQ(s->Points.Find("agents.all.api.total.req_count")->Value, 4);

  ticker->Stop();
  done->Wait();
  // Two ticks give two "ok"; stopping the ticker closes the queue, and the Leave destructor adds
  // the single "exit".
  EXPECT_EQ(health.reports(), (std::vector<std::string>{"ok", "ok", "exit"}));
  EXPECT_FALSE(ticker->IsSubscribed(kTrafficTaskName));
  // The driver task must finish before the clock and ticker go out of scope.
  ticker->DriverDone().Wait();
}

}  // namespace
}  // namespace tw::apiclient
