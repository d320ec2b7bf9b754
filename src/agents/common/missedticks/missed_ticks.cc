/*
 * Once per second of its own clock, reads the dropped-tick counts of a set of tickers and sends
 * them as one telemetry sample. It stops when every ticker has stopped or the output channel
 * closes. A dry subscription on each ticker makes that ticker's shutdown wait until this loop lets
 * it go. The OnExit guard drops the remaining subscriptions and reports Exit on every return.
 */
#include "agents/common/missedticks/missed_ticks.h"

#include <string>

#include "core/ts/ts.h"

namespace tw::polytick {

void GetMissedMultiticks(sync::Chan<telemetry::Sample>& out, uint64_t host,
                         std::string_view program, std::vector<std::shared_ptr<Ticker>> tickers,
                         sync::Clock& clock, health::Reporter& health) {
  const std::string task(kMissedTicksTask);
  std::vector<std::shared_ptr<Subscriber>> subs;
  subs.reserve(tickers.size());
  for (auto& t : tickers) subs.push_back(t->DrySubscribe(task));
  // The destructor runs on each return path, including a failed Send, so cleanup and the single
  // Exit report never depend on which path ended the loop.
  struct OnExit {
    std::vector<std::shared_ptr<Subscriber>>& subs;
    health::Reporter& health;
    ~OnExit() {
      for (auto& s : subs) s->Unsubscribe();
      health.Exit();
    }
  } on_exit{subs, health};

  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(program);
  const std::string total_name = prefix + ".dropped_ticks";
  std::vector<bool> stopped(tickers.size(), false);
  std::vector<uint64_t> last(tickers.size(), 0);
  std::size_t stopped_count = 0;

  sync::TimePoint next = clock.Now() + std::chrono::seconds(1);
  for (;;) {
    clock.SleepUntil(next);
    const sync::TimePoint now = clock.Now();
    next += std::chrono::seconds(1);
    while (next <= now) next += std::chrono::seconds(1);

    telemetry::Sample sample;
    sample.Host = host;
    sample.Timestamp = ts::FromTime(now);
    uint64_t total = 0;
    for (std::size_t i = 0; i < tickers.size(); ++i) {
      Ticker& t = *tickers[i];
      const uint64_t dropped = t.Dropped();
      // Stopped tickers still count toward the total; only their per-subscriber details are no
      // longer read.
      total += dropped;
      if (stopped[i]) continue;
      if (t.Stopped()) {
        stopped[i] = true;
        ++stopped_count;
        // Let this ticker finish without waiting for the others.
        subs[i]->Unsubscribe();
        continue;
      }
      // Details are sent only when a ticker's count changed since the last report. Because last
      // starts at 0, a ticker that never drops ticks never sends any.
      if (dropped == last[i]) continue;
      last[i] = dropped;
      for (const auto& [name, count] : t.DroppedDetails()) {
        if (count == 0 || name == "ticker") continue;
        const std::string scrubbed = telemetry::ScrubMetricNameComponent(name);
        if (scrubbed.empty()) continue;
        sample.Points.Set(prefix + "." + scrubbed + ".dropped_ticks", static_cast<double>(count),
                          telemetry::kGauge);
      }
    }
    // The second in which the last ticker stops sends no sample.
    if (stopped_count == tickers.size()) return;
    sample.Points.Set(total_name, static_cast<double>(total), telemetry::kCounter);
    if (!out.Send(std::move(sample))) return;
    health.Ok();
  }
}

}  // namespace tw::polytick
