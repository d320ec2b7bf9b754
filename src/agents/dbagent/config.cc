#include "agents/dbagent/config.h"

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

}  // namespace tw::dbagent
