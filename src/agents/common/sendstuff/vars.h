// The variables report: a task that sends the monitored host's variables
// (names and texts) to the service a few seconds after the last change.
//
// Each batch that changes something postpones the report to 5 seconds later
// (at most 10 times in a row, so a steady stream of batches cannot hold it
// back for ever). A failed report is retried every 300 to 899 seconds, the
// pause drawn at the last postponement, until one succeeds or the ticker
// stops. Between reports the task's ticker subscription is paused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api-client/reply.h"
#include "core/errors/errors.h"
#include "core/health/health.h"
#include "core/polytick/polytick.h"
#include "core/sync/chan.h"

namespace tw::sendstuff {

using Vars = std::map<std::string, std::string>;

// The task's check-in name and ticker subscription.
inline constexpr std::string_view kVarsTaskName = "SendVarsToAPI";

// What the task needs of the API client: the variables report
// (PUT /hosts/<host id>/variables with `vars` as body).
class VarsClient {
 public:
  virtual ~VarsClient() = default;
  virtual apiclient::Reply ReportVariables(std::uint64_t host_id, const Vars& vars) = 0;
};

struct VarsTaskOptions {
  // Error after a failed report, Ok after a successful one.
  health::Reporter* health = &health::Discard();
  // Draws the retry pause r in 0..599 (the period becomes r + 300 base
  // ticks); uniform random when empty.
  std::function<std::int64_t()> draw_pause;
  // Called on the task after each batch, and after the close of the queue,
  // has been handled; for diagnostics and tests.
  std::function<void()> input_handled;
};

// The task: reads `vars` (its one writer closes it) and reports to `client`
// for `host_id`, timed by a subscription to `ticker` under kVarsTaskName.
// With `only_changed`, a variable whose value equals the last value ever
// queued for its name (in any task of the process) is not reported again.
// Returns when the queue is closed and nothing is left to report, or when
// the subscription's tick queue closes; unsubscribes on every way out.
void SendVarsToAPI(sync::Chan<Vars>& vars, VarsClient& client, std::uint64_t host_id,
                   polytick::Ticker& ticker, bool only_changed, const VarsTaskOptions& opts = {});

}  // namespace tw::sendstuff
