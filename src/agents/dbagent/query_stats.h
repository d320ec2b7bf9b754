// Per-period query statistics: every query event is folded into families
// (per query, database, user, caller, verb and comment tag, plus two
// totals), and at each period's end the families become one metric Sample.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/dbagent/family.h"
#include "agents/dbagent/histogram.h"
#include "agents/dbagent/query_tags.h"
#include "agents/proto/query/query_event.h"
#include "core/sync/clock.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace tw::dbagent {

struct MetricsConfig {
  uint64_t hostId = 0;                     // --host-id
  std::string agentName = "tw_vitess_metrics";  // in "agents.<name>." self-metrics
  std::string dbKind = "vitess";           // in ".errors.<kind>." points
  bool disableDbMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  bool disableTagging = false;
  bool digestMetrics = true;  // database families keyed by DigestNumbers of the name
  bool dryRun = false;        // emit even without query families
};

// ScrubMetricNameComponent of a caller address without its port: the text
// inside a leading "[...]", else the text before the first ':'.
std::string ScrubOriginTag(std::string_view origin);

class QueryStats {
 public:
  // `tags` may be null (no tag pipeline); `tagRate` null means AllowAllTags.
  QueryStats(MetricsConfig cfg, QueryTagQueue* tags, std::unique_ptr<TagRateControl> tagRate,
             ts::Ts start);

  // Folds one event into its families.
  void Add(const query::QueryEvent& e);
  // Ends the period at the start of the log second `tick`: the sample of
  // every family (stamped `tick`), or nothing when there is no query family
  // and dry-run is off.
  std::optional<telemetry::Sample> Emit(sync::TimePoint tick);
  // Drops the families that have been idle since their last emission.
  void Cleanup();

  uint64_t eventsProcessed() const { return eventsProcessed_; }
  bool tagging() const { return tagging_; }
  std::size_t queryFamilies() const { return queries_.size(); }
  std::size_t families() const;

 private:
  struct svHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using familyMap = std::unordered_map<std::string, familyStats, svHash, std::equal_to<>>;

  // A raw database, user or caller name as the event reports it, resolved
  // to its family and query-tag text (empty: no tag). Scrubbing every
  // event's names would cost more than the rest of the update.
  struct cachedName {
    familyStats* fam = nullptr;  // null: the name scrubs to nothing
    std::string tag;
  };
  using nameCache = std::unordered_map<std::string, cachedName, svHash, std::equal_to<>>;
  static constexpr std::size_t kNameCacheSize = 4096;

  static familyStats& family(familyMap& m, std::string_view key);
  template <typename Make>
  static const cachedName& resolve(nameCache& cache, std::string_view raw, Make make);
  void addTags(const query::QueryEvent& e);
  void emitTags(telemetry::Points& points);

  MetricsConfig cfg_;
  QueryTagQueue* tags_;
  std::unique_ptr<TagRateControl> tagRate_;
  bool tagging_;
  ts::Ts period_;

  std::unordered_map<uint64_t, familyStats> queries_;
  familyMap dbs_, users_, callers_, verbs_;
  familyMap tagFamilies_;  // key: scrubbed name + "." + scrubbed value
  nameCache dbCache_, userCache_, callerCache_;
  familyStats totals_{0.001};
  familyStats taggedTotals_{0.001};
  histogram hist_ = histogram::Latency();
  uint64_t eventsProcessed_ = 0;
  uint64_t digestTruncated_ = 0;

  // Reused for every event.
  std::vector<familyStats*> update_;
  std::vector<QueryTag> pending_;  // filled only with a tag queue
};

}  // namespace tw::dbagent
