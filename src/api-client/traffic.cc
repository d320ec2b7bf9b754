/*
 * Turns cumulative API client totals into telemetry Samples and runs the per-tick loop that sends
 * them. TrafficReporter keeps the previous totals, so the shared agents.all points carry only the
 * increase, while the per-agent points carry the running totals as derive values. RunApiTraffic
 * takes one tick at a time from the subscriber, sends one report, then checks in Ok.
 */
#include "api-client/traffic.h"

#include "core/ts/ts.h"

namespace tw::apiclient {

TrafficReporter::TrafficReporter(std::uint64_t host_id, const std::string& agent_name)
    : host_id_(host_id),
      prefix_("agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".api.") {}

telemetry::Sample TrafficReporter::Report(const Stats& totals, ts::Ts now) {
  telemetry::Sample s;
  s.Host = host_id_;
  s.Timestamp = now;
  s.Points.reserve(4 + totals.bytes_by_segment.size());
  s.Points.Set(prefix_ + "total.req_count", static_cast<double>(totals.requests),
               telemetry::kDerive);
  s.Points.Set(prefix_ + "total.bytes_sent", static_cast<double>(totals.bytes_sent),
               telemetry::kDerive);
  // Only a rise adds a point: 120 bytes after 120 gives none. The stored total below is still
  // replaced, so a lower total becomes the new base.
  if (totals.bytes_sent > last_bytes_) {
    s.Points.Set("agents.all.api.total.bytes_sent",
                 static_cast<double>(totals.bytes_sent - last_bytes_), telemetry::kCounter);
  }
  if (totals.requests > last_requests_) {
    s.Points.Set("agents.all.api.total.req_count",
                 static_cast<double>(totals.requests - last_requests_), telemetry::kCounter);
  }
  last_bytes_ = totals.bytes_sent;
  last_requests_ = totals.requests;
  for (const auto& [segment, bytes] : totals.bytes_by_segment) {
    s.Points.Set(prefix_ + telemetry::ScrubMetricNameComponent(segment) + ".bytes_sent",
                 static_cast<double>(bytes), telemetry::kDerive);
  }
  return s;
}

void RunApiTraffic(const TrafficTaskConfig& cfg, std::shared_ptr<polytick::Subscriber> sub,
                   sync::Chan<telemetry::Sample>& out) {
  // Its destructor runs on each way out of the function, whether the tick queue closes or a Send
  // fails, so unsubscribing and the Exit check-in are never skipped.
  struct Leave {
    const TrafficTaskConfig& cfg;
    polytick::Subscriber& sub;
    ~Leave() {
      sub.Unsubscribe();
      cfg.health->Exit();
    }
  } leave{cfg, *sub};

  TrafficReporter reporter(cfg.host_id, cfg.agent_name);
  sync::Chan<polytick::Tick>& ticks = sub->C();
  while (std::optional<polytick::Tick> tick = ticks.Recv()) {
    // A failed Send means `out` no longer takes Samples, so the loop ends without a final Ok.
    if (!out.Send(reporter.Report(cfg.stats(), ts::FromTime(*tick)))) return;
    cfg.health->Ok();
  }
}

}  // namespace tw::apiclient
