// The statistics settings taken from the agent's options.
#pragma once

#include "agents/dbagent/query_stats.h"
#include "agents/metricagent/options.h"

namespace tw::dbagent {

// --host-id, --disable-db-metrics, --disable-user-metrics,
// --disable-caller-metrics, --disable-tagging, --digest-metrics, --dry-run.
MetricsConfig MetricsConfigFromOptions(const metricagent::Options& o);

}  // namespace tw::dbagent
