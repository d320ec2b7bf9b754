/*
 * Copies the agent's command-line options into the settings of the metrics, sampling, tag and
 * tag-rate parts. Each setting is a plain field copy, except the two slot counts, which are
 * clamped.
 */
#include "agents/dbagent/config.h"

#include <algorithm>

namespace tw::dbagent {

MetricsConfig MetricsConfigFromOptions(const metricagent::Options& o) {
  MetricsConfig c;
  c.host_id = o.host_id;
  c.disable_db_metrics = o.disable_db_metrics;
  c.disable_user_metrics = o.disable_user_metrics;
  c.disable_caller_metrics = o.disable_caller_metrics;
  c.disable_tagging = o.disable_tagging;
  c.digest_metrics = o.digest_metrics;
  c.dry_run = o.dry_run;
  return c;
}

SampleStatsConfig SampleStatsConfigFromOptions(const metricagent::Options& o) {
  SampleStatsConfig c;
  c.dry_run = o.dry_run;
  c.query_log = o.query_log;
  c.max_sample_length = o.max_sample_length;
  c.max_important_sample_length = o.max_important_sample_length;
  c.host_id = o.host_id;
  c.chain.sample_min_family_time = o.sample_min_family_time;
  c.chain.sampleInterval = o.sample_interval;
  c.chain.max_sample_slots = o.max_sample_slots;
  c.chain.sample_rate_limit = o.sample_rate_limit;
  return c;
}

TagsTask TagsTaskFromOptions(const metricagent::Options& o) {
  TagsTask t;
  t.host_id = o.host_id;
  // A negative count becomes 0 before the unsigned cast, so -5 gives 0 rather than a value near
  // 2^64.
  t.max_tag_slots = static_cast<uint64_t>(std::max<std::int64_t>(0, o.max_tag_slots));
  t.dry_run = o.dry_run;
  return t;
}

TagRateOptions TagRateOptionsFromOptions(const metricagent::Options& o) {
  TagRateOptions r;
  r.max_avg_digest_rate = o.max_avg_digest_rate;
  // The tag-rate capacity comes from the sample slot option and is clamped the same way.
  r.capacity = static_cast<uint64_t>(std::max<std::int64_t>(0, o.max_sample_slots));
  r.host_id = o.host_id;
  return r;
}

}  // namespace tw::dbagent
