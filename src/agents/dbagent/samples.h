// The sampling task: beside the statistics, every query event is looked at
// twice more. Its digest goes to the digest queue (uploaded when the service
// has not seen the family yet), and the filter chain decides whether this
// execution becomes a QuerySample for the sample queue.
//
// The task does constant work per event and never waits on a full queue:
// a digest the queue refuses is offered again when the family comes back,
// and a sample the sample queue cannot take is lost.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "agents/queries/digest_queue.h"
#include "agents/queryagent/filter/filters.h"
#include "api-client/records.h"
#include "core/sync/chan.h"
#include "core/sync/clock.h"

namespace tw::dbagent {

// Optional capabilities of an event (the query-log events have neither).
class QueryEventWithPlan {
 public:
  virtual ~QueryEventWithPlan() = default;
  virtual std::string Plan() const = 0;
};
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal() = default;
  // Agent-side attributes; nullopt when the event has none.
  virtual std::optional<std::map<std::string, std::string>> Internal() const = 0;
};

using QuerySampleQueue = sync::Chan<apiclient::QuerySample>;

struct SampleStatsConfig {
  queries::DigestQueue* digests = nullptr;  // null: no digest reports
  QuerySampleQueue* samples = nullptr;      // null: no sampling
  filter::ChainOptions chain;
  filter::Random* random = nullptr;  // null: the process-wide generator
  bool dry_run = false;               // --dry-run: no digest reports
  std::string query_log;              // --query-log: CSV of newly queued digests
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  uint64_t host_id = 0;
  sync::Clock* clock = &sync::Clock::Real();
};

// Runs until `events` is closed and drained. A chain whose sketch size is
// unsupported ends the process with a fatal line.
void SampleStats(SampleStatsConfig c, query::QueryEventQueue& events);

// The per-event work of SampleStats, apart so it can be driven directly.
class SampleStatsWorker {
 public:
  SampleStatsWorker(SampleStatsConfig c, filter::FilterChain chain);
  ~SampleStatsWorker();
  SampleStatsWorker(const SampleStatsWorker&) = delete;
  SampleStatsWorker& operator=(const SampleStatsWorker&) = delete;

  void Handle(const query::QueryEvent& e);

 private:
  void LogQuery(const query::QueryEvent& e);

  SampleStatsConfig c_;
  filter::FilterChain chain_;
  std::FILE* log_ = nullptr;
};

// One CSV row of the query log: time, id in decimal, digest, text.
std::string QueryLogRow(const query::QueryEvent& e);

}  // namespace tw::dbagent
