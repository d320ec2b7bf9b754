#include "agents/dbagent/config.h"

#include <algorithm>

namespace tw::dbagent {

MetricsConfig MetricsConfigFromOptions(const metricagent::Options& o) {
  MetricsConfig c;
  c.hostId = o.host_id;
  c.disableDbMetrics = o.disable_db_metrics;
  c.disableUserMetrics = o.disable_user_metrics;
  c.disableCallerMetrics = o.disable_caller_metrics;
  c.disableTagging = o.disable_tagging;
  c.digestMetrics = o.digest_metrics;
  c.dryRun = o.dry_run;
  return c;
}

SampleStatsConfig SampleStatsConfigFromOptions(const metricagent::Options& o) {
  SampleStatsConfig c;
  c.dryRun = o.dry_run;
  c.queryLog = o.query_log;
  c.maxSampleLength = o.max_sample_length;
  c.maxImportantSampleLength = o.max_important_sample_length;
  c.hostId = o.host_id;
  c.chain.sampleMinFamilyTime = o.sample_min_family_time;
  c.chain.sampleInterval = o.sample_interval;
  c.chain.maxSampleSlots = o.max_sample_slots;
  c.chain.sampleRateLimit = o.sample_rate_limit;
  return c;
}

TagsTask TagsTaskFromOptions(const metricagent::Options& o) {
  TagsTask t;
  t.hostId = o.host_id;
  t.maxTagSlots = static_cast<uint64_t>(std::max<std::int64_t>(0, o.max_tag_slots));
  t.dryRun = o.dry_run;
  return t;
}

TagRateOptions TagRateOptionsFromOptions(const metricagent::Options& o) {
  TagRateOptions r;
  r.maxAvgDigestRate = o.max_avg_digest_rate;
  r.capacity = static_cast<uint64_t>(std::max<std::int64_t>(0, o.max_sample_slots));
  r.hostId = o.host_id;
  return r;
}

}  // namespace tw::dbagent
