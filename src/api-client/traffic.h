// The self-metrics of the agent's API traffic: every tick, the requests
// and request-body bytes of all API clients of the process as one Sample.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api-client/client.h"
#include "core/health/health.h"
#include "core/polytick/polytick.h"
#include "core/sync/chan.h"
#include "core/telemetry/telemetry.h"

namespace tw::apiclient {

// The task's check-in name, also its ticker subscription.
inline constexpr const char* kTrafficTaskName = "GetApiTraffic";

struct TrafficTaskConfig {
  std::uint64_t host_id = 0;
  std::string agent_name;  // the program's configuration name
  // Ok after each report, Exit on every way out.
  health::Reporter* health = &health::Discard();
  // Where the totals come from; all clients of the process by default.
  std::function<Stats()> stats = [] { return GetStats(); };
};

// Builds the reports from successive totals. The counters "agents.all.*"
// carry the increase since the previous report and appear only when there
// was one; the first report counts from zero.
class TrafficReporter {
 public:
  TrafficReporter(std::uint64_t host_id, const std::string& agent_name);
  telemetry::Sample Report(const Stats& totals, ts::Ts now);

 private:
  std::uint64_t host_id_;
  std::string prefix_;  // "agents.<scrubbed name>.api."
  std::uint64_t last_requests_ = 0;
  std::uint64_t last_bytes_ = 0;
};

// Runs until the subscription's tick queue closes (or `out` is closed):
// at each tick one Sample goes to `out`, then the check-in reports Ok.
// Unsubscribes on every way out.
void RunApiTraffic(const TrafficTaskConfig& cfg, std::shared_ptr<polytick::Subscriber> sub,
                   sync::Chan<telemetry::Sample>& out);

}  // namespace tw::apiclient
