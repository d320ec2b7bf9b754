// What a vtgate publishes that the agent reads.
#include "agents/tw-vitess-metrics/debugvars/debug_vars.h"
#include "agents/tw-vitess-metrics/debugvars/desc_memstats.h"

namespace tw::debugvars {

// Builds the vtgate description fresh on each call; every table is a list of pairs whose first
// string is the published variable name and whose second is the agent's metric name.
payloadDesc VtgateDesc() {
  payloadDesc d;
  // A router that restarts starts its query timings from zero again.
  d.uptimeCheckMetric = "host.status.mysql_server_timings.total_count.tput";
  // Plain top-level variables, mapped one to one; any suffix such as ".tput" or ".time_us" is
  // written here as part of the metric name.
  d.rootDesc = {
      {"BufferSize", "buffer_size"},
      {"ConnAccepted", "conn_accepted.tput"},
      {"ConnCount", "conn_count"},
      {"FilteredReplicationUnfriendlyStatementsCount",
       "filtered_replication_unfriendly_statements_count.tput"},
      {"GatewayStatsChanFullCount", "gateway_stats_chan_full_count.tput"},
      {"MaxFds", "max_fds"},
      {"MysqlServerConnAccepted", "mysql_server_conn_accepted.tput"},
      {"MysqlServerConnCount", "mysql_server_conn_count"},
      {"MysqlServerConnCountUnauthenticated", "mysql_server_conn_count_unauthenticated"},
      {"MysqlServerConnSlow", "mysql_server_conn_slow"},
      {"PartialSuccessScatterQueries", "partial_success_scatter_queries.tput"},
      {"QueryPlanCacheCapacity", "query_plan_cache_capacity"},
      {"QueryPlanCacheEvictions", "query_plan_cache_evictions.tput"},
      {"QueryPlanCacheLength", "query_plan_cache_length"},
      {"QueryPlanCacheSize", "query_plan_cache_size"},
      {"TopologyWatcherMaxRefreshLag", "topology_watcher_max_refresh_lag.time_us"},
  };
  // Unlike the other tables, each metric name here ends in a dot, so it reads as a prefix rather
  // than a whole name. The uptime check metric above contains the MysqlServerTimings prefix after
  // "host.status.".
  d.countTimeOps = {
      {"MysqlServerTimings", "mysql_server_timings."},
      {"TopologyConnOperations", "topology_conn_operations."},
      {"VtgateApi", "vtgate_api."},
      {"VttabletCall", "vttablet_call."},
  };
  // Several published names share one metric name, for example QueriesProcessed and
  // QueryExecutions both give "queries_processed.tput", and ResilientSrvTopoServerCounts and
  // ResilientSrvTopoServer both give "resilient_srv_topo_server_counts.tput". Dropping either side
  // of such a pair loses the metric on releases that publish only that name.
  d.literalCategoryTotalOps = {
      {"BufferFailoverDurationSumMs", "buffer_failover.time_us*"},
      {"BufferRequestsBuffered", "buffer_requests_buffered.tput"},
      {"BufferRequestsBufferedDryRun", "buffer_requests_buffered_dryrun.tput"},
      {"BufferRequestsDrained", "buffer_requests_drained.tput"},
      {"BufferRequestsEvicted", "buffer_requests_evicted.tput"},
      {"BufferRequestsSkipped", "buffer_requests_skipped.tput"},
      {"BufferStarts", "buffer_starts.tput"},
      {"BufferStops", "buffer_stops.tput"},
      {"BufferUtilizationDryRunSum", "buffer_utilization_dryrun_sum"},
      {"BufferUtilizationSum", "buffer_utilization_sum"},
      {"HealthcheckConnections", "healthcheck_connections.tput"},
      {"HealthcheckErrors", "healthcheck_errors.tput"},
      {"QueriesProcessed", "queries_processed.tput"},
      {"QueriesRouted", "queries_routed.tput"},
      // The names of release 22 on (the old ones are gone from 23); listed
      // after the old ones, so the new name wins where a release publishes
      // both, and a dashboard keeps its metrics across an upgrade.
      {"QueryExecutions", "queries_processed.tput"},
      {"QueryRoutes", "queries_routed.tput"},
      {"TopologyWatcherErrors", "topology_watcher_errors.tput"},
      {"TopologyWatcherOperations", "topology_watcher_operations.tput"},
      {"VtGateWarnings", "vtgate_warnings.tput"},
      {"VtgateApiErrorCounts", "vtgate_api_error_counts.tput"},
      {"VtgateApiRowsReturned", "vtgate_api_rows_returned.tput"},
      {"VtgateVSchemaCounts", "vtgate_vschema_counts.tput"},
      {"VttabletCallErrorCount", "vttablet_call_error_count.tput"},
      {"ResilientSrvTopoServerCounts", "resilient_srv_topo_server_counts.tput"},
      {"ResilientSrvTopoServer", "resilient_srv_topo_server_counts.tput"},  // from release 20
      {"TopologyConnErrors", "topology_conn_errors.tput"},
  };
  // Only the vtgate description fills stateRates; its four error breakdowns carry metric names
  // with no suffix.
  d.stateRates = {
      {"ErrorsByKeyspace", "errors_by_keyspace"},
      {"ErrorsByDbType", "errors_by_db_type"},
      {"ErrorsByCode", "errors_by_code"},
      {"ErrorsByOperation", "errors_by_operation"},
  };
  // The vtgate and the vttablet take the same memory statistics table from memstatsDesc().
  d.memstatsDesc = memstatsDesc();
  // The vttablet uses "TabletServer.ServeLogs" for this key instead.
  d.querylog_drops_key = "VTGate.ServeLogs";
  return d;
}

// Entry point for a vtgate task: it hands the vtgate description and both channels to the shared
// getDebugVars loop and returns that loop's LoopEnd unchanged.
LoopEnd getDebugVarsVtgate(const VarsTask& task, sync::Chan<sync::TimePoint>& ticks,
                           sync::Chan<telemetry::Sample>& samples) {
  return getDebugVars(task, VtgateDesc(), ticks, samples);
}

}  // namespace tw::debugvars
