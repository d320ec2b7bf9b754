// Sampling of the Vitess variables page ("/debug/vars") into metrics.
//
// Once per tick the variables task reads the page, picks the variables a
// fixed description names (one description for vtgate, one for vttablet),
// scales them and queues one Sample of "host.status." metrics. On a vtgate
// it also watches one cumulative counter: when it goes down, the watched
// process has restarted and the agent restarts itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/sys/explogger/explogger.h"
#include "agents/tw-vitess-metrics/debugvars/error_rate.h"
#include "core/errors/errors.h"
#include "core/health/health.h"
#include "core/sync/chan.h"
#include "core/sync/clock.h"
#include "core/telemetry/telemetry.h"

namespace tw::debugvars {

// The subscription name of the variables task on the ticker, and its
// check-in name.
inline constexpr std::string_view kTaskName = "getDebugVars";
inline constexpr std::string_view kVarsPath = "/debug/vars";
inline constexpr std::string_view kMetricPrefix = "host.status.";

// (variable or member name, metric name or prefix) pairs.
using NameMap = std::vector<std::pair<std::string, std::string>>;

// What to read from the page.
struct payloadDesc {
  // Full metric name whose value must never decrease; empty: no check.
  std::string uptimeCheckMetric;
  // Top-level numeric variables.
  NameMap rootDesc;
  // Top-level objects with "TotalCount" and "TotalTime" members; the
  // value is a metric name prefix.
  NameMap countTimeOps;
  // Top-level objects of numbers, one per category, published summed.
  NameMap literalCategoryTotalOps;
  // Top-level objects of per-category lists of recent per-second rates;
  // the value is a metric name prefix.
  NameMap stateRates;
  // Members of the top-level "memstats" object.
  NameMap memstatsDesc;
  // The key of the query log's HTTP readers in kQuerylogDropsVar.
  std::string querylog_drops_key;
};

// A renamed variable is listed under each of its names, the newest last:
// a later entry of the same metric name replaces an earlier one's point,
// so a release that publishes both names is read once, under the new one.

// The watched process hands each query-log line to every subscriber that
// has room for it and counts, per log and subscriber, the lines it dropped
// for one that fell behind. Every HTTP reader of the query log is the
// subscriber "ServeLogs"; while the agent reads that log, a rise of its
// count means query lines (and so query metrics) went missing.
inline constexpr std::string_view kQuerylogDropsVar = "StreamlogDeliveryDroppedMessages";
inline constexpr std::string_view kQuerylogDropsMetric = "host.status.querylog_dropped_lines.tput";
// Drops are warned about at most this often, with the count since the
// last warning.
inline constexpr std::chrono::seconds kQuerylogDropsWarnEvery{60};

payloadDesc VtgateDesc();
payloadDesc VttabletDesc();

// The page as a JSON value, the way the endpoint client decodes it: numbers
// are read as 64-bit floats, objects as maps, arrays as lists.
using Vars = nlohmann::json;

// Fetches a page of the watched process and decodes its JSON body into the
// target (the endpoint client's JsonRequest).
using JsonRequestFn = std::function<Status(const std::string& path, Vars& target)>;

// Starts the agent's restart with the given reason (ProcessRestart() in
// production, see restart.h).
using SignificantChangeFn = std::function<void(const std::string& reason)>;

struct VarsTask {
  uint64_t host_id = 0;                    // --host-id
  JsonRequestFn json_request;              // required
  health::Reporter* health = &health::Discard();
  SignificantChangeFn significant_change;  // required by a description with an uptime check
  explogger::LineLogger error_logger;      // empty: a warning line
  // The agent reads the query log (off-host): the drops of its readers are
  // published (kQuerylogDropsMetric) and warned about.
  bool follows_querylog = false;
  std::function<void(const std::string&)> drop_warning;  // empty: a warning line
};

// Why a sampling loop returned.
enum class LoopEnd {
  kTicksClosed,        // the tick queue was closed (shutdown)
  kSignificantChange,  // the watched counter decreased; the restart is started
  kSamplesClosed,      // the sample queue was closed under the task
};

// The sampling loops: one pass per tick received from `ticks` until it is
// closed. Each pass puts at most one Sample on `samples`, waiting for room.
// They run on the calling thread; ErrorRate lists, the first-pass flag and
// the watched value start afresh on every call.
LoopEnd getDebugVarsVtgate(const VarsTask& task, sync::Chan<sync::TimePoint>& ticks,
                           sync::Chan<telemetry::Sample>& samples);
LoopEnd getDebugVarsVttablet(const VarsTask& task, sync::Chan<sync::TimePoint>& ticks,
                             sync::Chan<telemetry::Sample>& samples);
LoopEnd getDebugVars(const VarsTask& task, const payloadDesc& desc,
                     sync::Chan<sync::TimePoint>& ticks, sync::Chan<telemetry::Sample>& samples);

// The state a loop keeps between passes.
struct PassState {
  ErrorRate rates;
  bool first_pass = true;
  // The query log's drop count at the last pass (-1: none yet), the drops
  // seen since the last warning, and when the next warning may come.
  double querylog_drops = -1;
  double querylog_drops_unwarned = 0;
  sync::TimePoint next_drop_warning{};
};

// Publishes the drop count of the query log's readers as read (kind d) and
// warns, at most once per kQuerylogDropsWarnEvery, about drops that came
// after the first pass: those happened while the agent was reading.
void SampleQuerylogDrops(const Vars& vars, std::string_view key, sync::TimePoint t,
                         PassState& state, telemetry::Sample& sample,
                         const std::function<void(const std::string&)>& warn);

// Adds to `sample` the points of one decoded page (steps shared by every
// pass, without the uptime check).
void SamplePage(const Vars& vars, const payloadDesc& desc, PassState& state,
                telemetry::Sample& sample);

// The building blocks of a pass. Only JSON numbers greater than 0 (and
// finite) make points; the metric name's ending chooses kind and scale:
//   ".tput"      d, as read
//   ".time_us"   g, nanoseconds to microseconds (÷ 1000)
//   ".time_us*"  d, ÷ 1000, published without the '*'
//   otherwise    g, as read
void sampleMetrics(const Vars& obj, const NameMap& names, std::string_view prefix,
                   telemetry::Sample& sample);
// prefix + "total_count.tput" (d) and prefix + "total_time.time_us" (d, ÷ 1000).
void sampleCountTimeMetrics(std::string_view var, std::string_view prefix, const Vars& vars,
                            telemetry::Sample& sample);
// One point for the sum of the positive members; the time endings count
// milliseconds here (× 1000 to microseconds).
void sampleCategorySummaryMetrics(std::string_view var, std::string_view name, const Vars& vars,
                                  telemetry::Sample& sample);
// prefix + "." + scrubbed category, kind c, the newest rate × 60, for each
// category whose rate list changed since the last pass (a category first
// seen on the first pass only primes the state).
void sampleStatRatesMetrics(std::string_view var, std::string_view prefix, const Vars& vars,
                            telemetry::Sample& sample, ErrorRate& rates, bool first_pass);

// Decodes a variables page body: a JSON object (JSON null reads as an
// empty one). Anything else is an error, and leaves `out` an empty object.
Status DecodePage(std::string_view body, Vars& out);

// Decodes a variables page body as the agent's pass reads it: the first
// JSON value of `body` (anything after it ignored, as the endpoint client
// does), every number a double, and of a top-level object only the
// variables `desc` reads (and the query log's drops); the others are
// skipped unbuilt. A busy tablet's page is mostly per-table counters the
// agent never reads, and building them cost most of a pass. The whole body
// is still checked to be well-formed JSON, so a broken page fails as
// before. Errors leave `out` an empty object.
Status DecodeReadVariables(std::string_view body, const payloadDesc& desc, Vars& out);

}  // namespace tw::debugvars
