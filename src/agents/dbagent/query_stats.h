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
  uint64_t host_id = 0;                     // --host-id
  std::string agent_name = "tw_vitess_metrics";  // in "agents.<name>." self-metrics
  std::string db_kind = "vitess";           // in ".errors.<kind>." points
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  bool disable_tagging = false;
  bool digest_metrics = true;  // database families keyed by DigestNumbers of the name
  bool dry_run = false;        // emit even without query families
};

// ScrubMetricNameComponent of a caller address without its port: the text
// inside a leading "[...]", else the text before the first ':'.
std::string ScrubOriginTag(std::string_view origin);

class QueryStats {
 public:
  // `tags` may be null (no tag pipeline); `tagRate` null means AllowAllTags.
  QueryStats(MetricsConfig cfg, QueryTagQueue* tags, std::unique_ptr<TagRateControl> tag_rate,
             ts::Ts start);

  // Folds one event into its families.
  void Add(const query::QueryEvent& e);
  // Ends the period at the start of the log second `tick`: the sample of
  // every family (stamped `tick`), or nothing when there is no query family
  // and dry-run is off.
  std::optional<telemetry::Sample> Emit(sync::TimePoint tick);
  // Drops the families that have been idle since their last emission.
  void Cleanup();
  // Offers the tags gathered since the last offer to the tag queue (never
  // waiting); Add offers them by itself once a batch is full, and Emit
  // before it ends the period.
  void FlushTags();

  uint64_t EventsProcessed() const { return events_processed_; }
  bool tagging() const { return tagging_; }
  std::size_t QueryFamilies() const { return queries_.size(); }
  std::size_t families() const;

 private:
  struct SvHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using FamilyMap = std::unordered_map<std::string, familyStats, SvHash, std::equal_to<>>;

  // A raw database, user or caller name as the event reports it, resolved
  // to its family and query-tag text (empty: no tag). Scrubbing every
  // event's names would cost more than the rest of the update.
  struct CachedName {
    familyStats* fam = nullptr;  // null: the name scrubs to nothing
    std::string tag;
  };
  using NameCache = std::unordered_map<std::string, CachedName, SvHash, std::equal_to<>>;
  static constexpr std::size_t kNameCacheSize = 4096;

  static familyStats& family(FamilyMap& m, std::string_view key);
  template <typename Make>
  static const CachedName& resolve(NameCache& cache, std::string_view raw, Make make);
  void AddTags(const query::QueryEvent& e);
  void EmitTags(telemetry::Points& points);

  MetricsConfig cfg_;
  QueryTagQueue* tags_;
  std::unique_ptr<TagRateControl> tag_rate_;
  bool tagging_;
  ts::Ts period_;

  std::unordered_map<uint64_t, familyStats> queries_;
  FamilyMap dbs_, users_, callers_, verbs_;
  FamilyMap tag_families_;  // key: scrubbed name + "." + scrubbed value
  NameCache db_cache_, user_cache_, caller_cache_;
  familyStats totals_{0.001};
  familyStats tagged_totals_{0.001};
  histogram hist_ = histogram::Latency();
  uint64_t events_processed_ = 0;
  uint64_t digest_truncated_ = 0;

  // Reused for every event.
  std::vector<familyStats*> update_;
  std::vector<QueryTag> pending_;  // filled only with a tag queue
  QueryTagBatch outgoing_;         // the tags not yet offered to the queue
};

}  // namespace tw::dbagent
