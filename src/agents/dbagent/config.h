// The statistics settings taken from the agent's options.
#pragma once

#include "agents/dbagent/query_stats.h"
#include "agents/dbagent/query_tags.h"
#include "agents/dbagent/tag_rate.h"
#include "agents/dbagent/samples.h"
#include "agents/metricagent/options.h"

namespace tw::dbagent {

// --host-id, --disable-db-metrics, --disable-user-metrics,
// --disable-caller-metrics, --disable-tagging, --digest-metrics, --dry-run.
MetricsConfig MetricsConfigFromOptions(const metricagent::Options& o);

// The sampling task's settings: --dry-run, --query-log, --max-sample-length,
// --max-important-sample-length, --host-id and the chain's options. The
// digest queue and the sample queue are the caller's.
SampleStatsConfig SampleStatsConfigFromOptions(const metricagent::Options& o);

// The tag task's settings: --host-id, --max-tag-slots, --dry-run. The
// queues, the service and the reporter are the caller's.
TagsTask TagsTaskFromOptions(const metricagent::Options& o);

// The tag-rate control's settings: --max-avg-digest-rate, --max-sample-slots,
// --host-id. The event client is the caller's.
TagRateOptions TagRateOptionsFromOptions(const metricagent::Options& o);

}  // namespace tw::dbagent
