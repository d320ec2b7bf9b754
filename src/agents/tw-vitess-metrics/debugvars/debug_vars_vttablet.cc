// What a vttablet publishes that the agent reads.
#include "agents/tw-vitess-metrics/debugvars/debug_vars.h"
#include "agents/tw-vitess-metrics/debugvars/desc_memstats.h"

namespace tw::debugvars {

// Builds the vttablet description; rootDesc is filled by code rather than by one literal, so its
// order comes from the steps below: generated pool entries first, then the fixed list.
payloadDesc VttabletDesc() {
  payloadDesc d;
  // Every connection pool publishes the same eight variables.
  static const std::pair<const char*, const char*> kPools[] = {
      {"AppConnPool", "app_conn_pool"},        {"ConnPool", "conn_pool"},
      {"DbaConnPool", "dba_conn_pool"},        {"FoundRowsPool", "found_rows_pool"},
      {"MessagerPool", "messager_pool"},       {"StreamConnPool", "stream_conn_pool"},
      {"TransactionPool", "transaction_pool"}, {"TxReadPool", "txread_pool"},
  };
  // Names are joined with no separator, and each metric suffix starts with an underscore. For
  // example, "TxReadPool" with "WaitCount" gives "TxReadPoolWaitCount", mapped to
  // "txread_pool_wait.tput", and "AppConnPool" with "WaitTime" gives
  // "app_conn_pool_wait.time_us*".
  static const std::pair<const char*, const char*> kPoolVars[] = {
      {"Active", "_active"},       {"Available", "_available"},
      {"Capacity", "_capacity"},   {"IdleClosed", "_idle_closed.tput"},
      {"InUse", "_inuse"},         {"MaxCap", "_maxcap"},
      {"WaitCount", "_wait.tput"}, {"WaitTime", "_wait.time_us*"},
  };
  // Pools form the outer loop, so entries are grouped by pool in table order; 8 pools times 8
  // variables gives 64 entries.
  for (const auto& [pool, metricPool] : kPools) {
    for (const auto& [suffix, metricSuffix] : kPoolVars) {
      // Converting to std::string first is needed, because adding two const char* values does not
      // join the text.
      d.rootDesc.emplace_back(std::string(pool) + suffix, std::string(metricPool) + metricSuffix);
    }
  }
  // Fixed variables outside the pools. VReplicationSecondsBehindMasterMax and
  // VReplicationLagSecondsMax both give the same metric, so a release that publishes either name
  // still fills it.
  const NameMap others = {
      {"ConnAccepted", "conn_accepted.tput"},
      {"ConnCount", "conn_count"},
      {"HeartbeatCumulativeLagNs", "heartbeat_lag.time_us*"},
      {"HeartbeatReadErrors", "heartbeat_read_errors.tput"},
      {"HeartbeatReads", "heartbeat_reads.tput"},
      {"HeartbeatWriteErrors", "heartbeat_write_errors.tput"},
      {"HeartbeatWrites", "heartbeat_writes.tput"},
      {"MysqlServerConnAccepted", "mysql_server_conn_accepted.tput"},
      {"MysqlServerConnCount", "mysql_server_conn_count"},
      {"MysqlServerConnCountUnauthenticated", "mysql_server_conn_count_unauthenticated"},
      {"MysqlServerConnSlow", "mysql_server_conn_slow"},
      {"QueryCacheCapacity", "query_cache_capacity"},
      {"QueryCacheEvictions", "query_cache_evictions.tput"},
      {"QueryCacheLength", "query_cache_length"},
      {"QueryCacheSize", "query_cache_size"},
      // The names of release 21 on (the old ones are gone from 22); listed
      // after the old ones, so the new name wins where a release publishes
      // both, and a dashboard keeps its metrics across an upgrade.
      {"QueryEnginePlanCacheCapacity", "query_cache_capacity"},
      {"QueryEnginePlanCacheEvictions", "query_cache_evictions.tput"},
      {"QueryEnginePlanCacheLength", "query_cache_length"},
      {"QueryEnginePlanCacheSize", "query_cache_size"},
      {"QueryPoolWaiters", "query_pool_waiters"},
      {"TransactionPoolWaiters", "transaction_pool_waiters"},
      {"VReplicationSecondsBehindMasterMax", "vreplication_seconds_behind_master_max"},
      {"VReplicationLagSecondsMax", "vreplication_seconds_behind_master_max"},  // from 12
      {"VReplicationStreamCount", "vreplication_stream_count"},
      {"VSchemaErrors", "vschema_errors.tput"},
      {"VSchemaUpdates", "vschema_updates.tput"},
  };
  // Appends the fixed entries after the 64 generated pool entries, keeping what the loop added.
  d.rootDesc.insert(d.rootDesc.end(), others.begin(), others.end());
  // As in the vtgate table, each metric name ends in a dot. MysqlServerTimings and
  // TopologyConnOperations use the same prefixes as the vtgate, so both roles report under
  // matching names.
  d.countTimeOps = {
      {"ExternalReparents", "external_reparents."},
      {"MessageDelay", "message_delay."},
      {"Mysql", "mysql."},
      {"MysqlAllPrivs", "mysql_all_privs."},
      {"MysqlApp", "mysql_app."},
      {"MysqlDba", "mysql_dba."},
      {"MysqlServerTimings", "mysql_server_timings."},
      {"Queries", "queries."},
      {"TopologyConnOperations", "topology_conn_operations."},
      {"Transactions", "transactions."},
      {"Waits", "waits."},
  };
  // TabletTypeCount's metric name is bare, while the other entries end in ".tput".
  d.literalCategoryTotalOps = {
      {"Errors", "errors.tput"},
      {"InternalErrors", "internal_errors.tput"},
      {"Kills", "kills.tput"},
      {"TabletTypeCount", "tablet_type_count"},
      {"TopologyConnErrors", "topology_conn_errors.tput"},
      {"TopologyWatcherErrors", "topology_watcher_errors.tput"},
      {"TopologyWatcherOperations", "topology_watcher_operations.tput"},
      {"Warnings", "warnings.tput"},
  };
  // Unlike VtgateDesc, this leaves stateRates and uptimeCheckMetric at the values a
  // default-constructed payloadDesc holds.
  d.memstatsDesc = memstatsDesc();
  // The vtgate reads "VTGate.ServeLogs" for the same purpose.
  d.querylog_drops_key = "TabletServer.ServeLogs";
  return d;
}

// Entry point for a vttablet task, the counterpart of getDebugVarsVtgate: it passes the vttablet
// description to the same getDebugVars loop and returns its LoopEnd.
LoopEnd getDebugVarsVttablet(const VarsTask& task, sync::Chan<sync::TimePoint>& ticks,
                             sync::Chan<telemetry::Sample>& samples) {
  return getDebugVars(task, VttabletDesc(), ticks, samples);
}

}  // namespace tw::debugvars
