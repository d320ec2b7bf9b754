// The agent's aggregator task: choose the first aggregator address that
// accepts a probe, then run the binary or text sender on it until the
// sample queue closes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/aggregator/sender.h"
#include "core/errors/errors.h"
#include "core/health/health.h"
#include "core/sync/chan.h"
#include "core/sync/clock.h"
#include "core/telemetry/telemetry.h"

namespace tw::aggregator {

inline constexpr const char* kCheckinName = "aggregator.SendToAggregator";
inline constexpr sync::Duration kSelectBudget = std::chrono::seconds(4);
inline constexpr sync::Duration kSelectRetry = std::chrono::milliseconds(300);

// The process log's output: report lines as they are, whatever the level;
// a fatal line ends the process.
ReportLog& ProcessReportLog();

struct AggregatorTaskConfig {
  std::vector<std::string> addresses = {"/var/run/tarnwhistle/tw-aggregator/ipc.gob",
                                        "127.0.0.1:8034"};
  bool binary = true;      // frames; false: text lines (UDP only)
  std::string agent_name;  // for the self-metric
  sync::Clock* clock = &sync::Clock::Real();
  ReportLog* log = &ProcessReportLog();
  health::Starter health;                     // may be empty: nothing reported
  std::optional<sync::Duration> start_delay;  // see SenderOptions
};

// Tries the addresses in order: an address is usable when a client for it
// can be made (network "auto") and a zero-byte write succeeds. The first
// address is retried every 300 ms until 4 seconds have passed since the
// start; each failure after that logs "Ignoring aggregator URI <addr>: <err>"
// and moves on. Logs "Using aggregator URI <addr>" for the chosen one.
// Returns the error "No valid aggregator URIs" when none is usable.
Result<std::string> ChooseAggregatorAddress(const std::vector<std::string>& addresses,
                                            sync::Clock& clock);

// The task: checks in as "aggregator.SendToAggregator", chooses the
// address (ending the process with a fatal log line when none is usable),
// runs the sender until `in` is closed and puts one value into `exited`.
// Failures of the sender propagate to the caller (the robust runner).
void SendToAggregator(const AggregatorTaskConfig& cfg, sync::Chan<telemetry::Sample>& in,
                      sync::Chan<int>& exited);

}  // namespace tw::aggregator
