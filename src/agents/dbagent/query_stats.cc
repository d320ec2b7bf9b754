/*
 * Folds each query event into per-period statistics families and turns them into one metric sample
 * per period. Add resolves the event's database, user and caller through caches of scrubbed names,
 * collects pointers to every family the event touches in update_, and writes the same figures into
 * each of them. Comment tags go to tag families and, when a tag queue exists, out to it in
 * batches. Emit flushes pending tags, stamps the period and writes every family; Cleanup then
 * drops idle families and must clear the name caches, because they hold pointers into the family
 * maps.
 */
#include "agents/dbagent/query_stats.h"

#include <chrono>
#include <cstdio>

#include "core/text/trim.h"

namespace tw::dbagent {

namespace {

constexpr std::string_view kUnknownDatabase = "unknown_database";
constexpr std::string_view kUnknownUser = "unknown_user";

// Formats the id as sixteen zero-padded lowercase hex digits, so id 1 gives
// "host.queries.q.0000000000000001".
std::string QueryPrefix(uint64_t id) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id));
  return std::string("host.queries.q.") + hex;
}

}  // namespace

namespace {

// The address part of a caller: inside a leading "[...]", else before the
// first ':'.
std::string_view OriginHost(std::string_view origin) {
  // "[fe80::1]:3306" yields "fe80::1"; a bracket that never closes returns the whole text, and the
  // later scrub still gives "fe80_1" for "[fe80::1".
  if (!origin.empty() && origin.front() == '[') {
    if (auto end = origin.find(']'); end != std::string_view::npos) return origin.substr(1, end - 1);
    return origin;
  }
  return origin.substr(0, origin.find(':'));
}

}  // namespace

std::string ScrubOriginTag(std::string_view origin) {
  return telemetry::ScrubMetricNameComponent(OriginHost(origin));
}

// A null rate control is replaced by AllowAllTags, so tag_rate_ is never null. period_ starts at
// `start` and is moved forward by each Emit.
QueryStats::QueryStats(MetricsConfig cfg, QueryTagQueue* tags,
                       std::unique_ptr<TagRateControl> tag_rate, ts::Ts start)
    : cfg_(std::move(cfg)),
      tags_(tags),
      tag_rate_(tag_rate ? std::move(tag_rate) : std::make_unique<AllowAllTags>()),
      tagging_(!cfg_.disable_tagging),
      period_(start) {}

// The transparent hash lets the lookup use the view directly, so a std::string key is built only
// when the family is new. Because unordered_map nodes do not move, the returned reference stays
// valid across later inserts until Cleanup erases that family.
familyStats& QueryStats::family(FamilyMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) it = m.try_emplace(std::string(key)).first;
  return it->second;
}

template <typename Make>
const QueryStats::CachedName& QueryStats::resolve(NameCache& cache, std::string_view raw, Make make) {
  // A hit returns the stored resolution without scrubbing. On a miss, `make` computes the
  // resolution once and stores it under the raw text.
  if (auto it = cache.find(raw); it != cache.end()) return it->second;
  // Names that vary without end (a database per tenant) must not grow the
  // cache without bound; starting over costs one scrub per name.
  if (cache.size() >= kNameCacheSize) cache.clear();
  return cache.try_emplace(std::string(raw), make(raw)).first->second;
}

// Counts only the keyed families and leaves out the two totals, so a fresh or fully swept instance
// reports zero.
std::size_t QueryStats::families() const {
  return queries_.size() + dbs_.size() + users_.size() + callers_.size() + verbs_.size() +
         tag_families_.size();
}

void QueryStats::Add(const query::QueryEvent& e) {
  // Blacklisted events touch nothing, not even events_processed_.
  if (e.IsBlacklisted()) return;
  const sync::Duration duration = e.Duration();
  // Only events with a positive duration that are not cursor operations add to Count, Duration,
  // LockTime and the latency histogram. Rows, warnings and errors are added for every event.
  const bool counted = duration.count() > 0 && !e.IsCursorOp();
  const uint64_t id = e.QueryID();

  // These members are reused for every event and must start empty, because AddTags and the update
  // loop below read everything in them.
  update_.clear();
  pending_.clear();
  update_.push_back(&totals_);
  // Every event lands in the totals and in its query's family; the query family is created the
  // first time the id is seen.
  update_.push_back(&queries_.try_emplace(id).first->second);

  // The execution-plan statements monitoring agents issue themselves carry
  // this marker; they must not show up as the application's errors or tags.
  bool self_issued = false;
  for (const query::Tag& t : e.Tags()) {
    if (t.Name == "twopts" && t.Value == "sampleexplain") {
      self_issued = true;
      break;
    }
  }

  bool pending_any = false;
  // Setting pending_any makes AddTags run even for an event without comment tags, so that the db,
  // user and origin tags reach the outgoing batch. Entries are stored only when a queue exists.
  auto pend = [&](const char* key, const std::string& value) {
    pending_any = true;
    if (tags_ != nullptr) pending_.push_back({id, key, value});
  };

  if (!cfg_.disable_db_metrics) {
    // Empty or all-punctuation names fall into unknown_database, which gets a family but no tag.
    // Other names keep the scrubbed text as their tag. With digest_metrics the family key is
    // digested, so a name that scrubs to "shard_01" is tagged "shard_01" but counted under
    // "shard_?".
    const CachedName& db = resolve(db_cache_, e.Database(), [&](std::string_view raw) {
      CachedName c;
      std::string name;
      if (!raw.empty()) name = telemetry::ScrubMetricNameComponent(text::TrimSpace(raw));
      if (name.empty()) name = kUnknownDatabase;
      if (name != kUnknownDatabase) {
        c.tag = name;
        if (cfg_.digest_metrics) name = telemetry::DigestNumbers(name);
      }
      c.fam = &family(dbs_, name);
      return c;
    });
    if (tagging_ && !db.tag.empty()) pend("db", db.tag);
    update_.push_back(db.fam);
  }

  if (!cfg_.disable_user_metrics && !e.User().empty()) {
    // A user that scrubs to nothing gets neither a family nor a tag. "unknown_user" gets a family
    // but no tag, like the database placeholder.
    const CachedName& user = resolve(user_cache_, e.User(), [&](std::string_view raw) {
      CachedName c;
      std::string name = telemetry::ScrubMetricNameComponent(text::TrimSpace(raw));
      if (name.empty()) return c;
      if (name != kUnknownUser) c.tag = name;
      c.fam = &family(users_, name);
      return c;
    });
    if (user.fam != nullptr) {
      if (tagging_ && !user.tag.empty()) pend("user", user.tag);
      update_.push_back(user.fam);
    }
  }

  if (!cfg_.disable_caller_metrics && !e.Origin().empty()) {
    // Connections from one host differ only in their port, so the cache is
    // keyed by the address alone.
    const CachedName& caller = resolve(caller_cache_, OriginHost(e.Origin()), [&](std::string_view host) {
      CachedName c;
      std::string name = telemetry::ScrubMetricNameComponent(host);
      if (name.empty()) return c;
      c.tag = name;
      c.fam = &family(callers_, name);
      return c;
    });
    // caller.tag is set whenever fam is, so the origin tag is never empty here.
    if (caller.fam != nullptr) {
      if (tagging_) pend("origin", caller.tag);
      update_.push_back(caller.fam);
    }
  }

  // A verb already stored under its exact spelling is used without scrubbing. Otherwise the
  // scrubbed form picks the family, so "SELECT" counts under "select", and a verb that scrubs to
  // nothing is left out.
  if (const std::string& verb = e.Verb(); !verb.empty()) {
    if (auto it = verbs_.find(verb); it != verbs_.end()) {
      update_.push_back(&it->second);
    } else if (std::string scrubbed = telemetry::ScrubMetricNameComponent(verb); !scrubbed.empty()) {
      update_.push_back(&family(verbs_, scrubbed));
    }
  }

  // Self-issued events, and events seen while tagging is off, offer no tags at all, including the
  // db, user and origin ones gathered above.
  if ((pending_any || !e.Tags().empty()) && !self_issued && tagging_) AddTags(e);

  if (counted) hist_.Inc(std::chrono::duration<double>(duration).count());

  const sync::Duration lock = e.LockTime();
  const uint64_t affected = e.AffectedRows(), examined = e.ExaminedRows(), sent = e.SentRows();
  // Self-issued events record no error code. Any other error text becomes the code by scrubbing,
  // so "Deadlock found!" becomes "deadlock_found_".
  const std::string code = self_issued || e.Error().empty()
                               ? std::string()
                               : telemetry::ScrubMetricNameComponent(e.Error());
  // Quantiles receive the duration in the clock's tick units for every event, whether or not it
  // was counted.
  const double ns = static_cast<double>(duration.count());
  for (familyStats* f : update_) {
    if (counted) {
      ++f->Count;
      f->Duration += duration;
      f->LockTime += lock;
    }
    f->AffectedRows += affected;
    f->ExaminedRows += examined;
    f->SentRows += sent;
    // Warnings, flags and error codes are left out for self-issued plan queries; rows and
    // quantiles still apply.
    if (!self_issued) {
      f->Warnings += e.Warnings();
      if (e.SlowQueryFlag()) ++f->SlowFlag;
      if (e.BadIndexFlag()) ++f->NoGoodIndexFlag;
      if (e.NoIndexFlag()) ++f->NoIndexFlag;
      if (!code.empty()) f->AddError(code);
    }
    f->Quantiles.Insert(ns);
  }

  ++events_processed_;
  // events_processed_ and digest_truncated_ grow for the whole run; Emit never resets them.
  if (e.DigestIsTruncated()) ++digest_truncated_;
}

void QueryStats::AddTags(const query::QueryEvent& e) {
  bool tagged = false;
  for (const query::Tag& t : e.Tags()) {
    // A comment tag is kept only if its name and value both scrub to something and TagFits accepts
    // them; {"!", "x"} is dropped because "!" scrubs to nothing.
    std::string name = telemetry::ScrubMetricNameComponent(t.Name);
    if (name.empty()) continue;
    std::string value = telemetry::ScrubMetricNameComponent(t.Value);
    if (value.empty() || !TagFits(name, value)) continue;
    std::string key;
    key.reserve(name.size() + 1 + value.size());
    // {"App", "Web-1"} gives the key "app.web_1". Scrubbed names hold no '.', so the first '.'
    // later splits the name from the value.
    key.append(name).append(1, '.').append(value);
    update_.push_back(&family(tag_families_, key));
    // Every accepted comment tag is reported to the rate control with the current period, even
    // when no queue exists.
    tag_rate_->AddTag(name, value, period_);
    if (tags_ != nullptr) pending_.push_back({e.QueryID(), std::move(name), std::move(value)});
    tagged = true;
  }
  // The tagged totals count only events with at least one accepted comment tag; db, user and
  // origin tags alone do not count.
  if (tagged) update_.push_back(&tagged_totals_);
  if (tags_ == nullptr) return;
  // A batch never holds more than its size, however many tags one query
  // carries: the queue then bounds the memory the tags wait in.
  for (QueryTag& t : pending_) {
    // The db, user and origin entries meet TagFits only here. pending_ keeps its moved-from
    // entries until the next Add clears it.
    if (!TagFits(t.Key, t.Value)) continue;
    outgoing_.push_back(std::move(t));
    if (outgoing_.size() >= kQueryTagBatchSize) FlushTags();
  }
}

void QueryStats::FlushTags() {
  // TrySend does not wait. The moved-from batch is replaced with a fresh one whose capacity is
  // reserved before the next fill.
  if (tags_ == nullptr || outgoing_.empty()) return;
  tags_->TrySend(std::move(outgoing_));
  outgoing_ = QueryTagBatch();
  outgoing_.reserve(kQueryTagBatchSize);
}

namespace {

// The tag families keyed "<name>.<value>"; a scrubbed name holds no '.'.
class FamilyNames final : public TagFamilies {
 public:
  // The map is captured by reference, so the object must not outlive it; EmitTags builds one as a
  // temporary for a single Decide call. A name repeats once per value, so the families "k.v" and
  // "k.w" both yield "k".
  template <typename Map>
  explicit FamilyNames(const Map& m)
      : size_(m.size()), each_([&m](const std::function<void(std::string_view)>& fn) {
          for (const auto& kv : m) {
            std::string_view key = kv.first;
            fn(key.substr(0, key.find('.')));
          }
        }) {}
  std::size_t size() const override { return size_; }
  void ForEachName(const std::function<void(std::string_view)>& fn) const override { each_(fn); }

 private:
  std::size_t size_;
  std::function<void(const std::function<void(std::string_view)>&)> each_;
};

}  // namespace

void QueryStats::EmitTags(telemetry::Points& points) {
  bool emit = false;
  // The rate control is consulted only when tagging is on and some event this period carried an
  // accepted comment tag. Its average rate is published as a gauge even when the verdict is not to
  // emit.
  if (tagging_ && tagged_totals_.Count != 0) {
    const TagRateControl::Verdict v =
        tag_rate_->Decide(FamilyNames(tag_families_), tagged_totals_.Count);
    points.Set("agents." + cfg_.agent_name + ".tags.avg_tput", v.avg_rate, telemetry::kGauge);
    // tagging_ is never set back to true, so a disabling verdict ends tagging for the rest of the
    // run, because Add then skips all tags.
    if (v.disable_tagging) tagging_ = false;
    emit = v.emit && tagging_;
    // Tag figures that are not emitted are discarded rather than carried, so the next period
    // starts without them.
    if (!emit) {
      tag_families_.clear();
      tagged_totals_.Reset();
    }
  } else if (!tagging_) {
    tag_families_.clear();
    tagged_totals_.Reset();
  }
  // With tagging on but no tagged event, nothing is cleared and no tagged point is written.
  if (!emit) return;
  for (auto& [key, f] : tag_families_) {
    addSpecimens("host.queries.tagged." + key, false, cfg_.db_kind, f, points);
  }
  addSpecimens("host.totals.queries.tagged", false, cfg_.db_kind, tagged_totals_, points);
}

std::optional<telemetry::Sample> QueryStats::Emit(sync::TimePoint tick) {
  // Tags are flushed first, so the queue holds everything gathered before this period ends.
  FlushTags();
  // period_ advances even when no sample is returned, so AddTag calls made after this carry the
  // new second.
  period_ = ts::FromTime(tick);
  if (queries_.empty() && !cfg_.dry_run) return std::nullopt;

  telemetry::Sample s;
  s.Host = cfg_.host_id;
  s.Timestamp = period_;
  telemetry::Points& p = s.Points;
  p.reserve(8 * queries_.size() + 32);

  // Query and totals families are written with `true`; the tests show these also get error points
  // under the database kind (errors.vitess.*), while the other families do not.
  for (auto& [id, f] : queries_) addSpecimens(QueryPrefix(id), true, cfg_.db_kind, f, p);
  // Totals without a counted event are not written, so their rows and errors carry into the next
  // period that has a count, as the tests show.
  if (totals_.Count != 0) addSpecimens("host.totals.queries", true, cfg_.db_kind, totals_, p);
  for (auto& [name, f] : dbs_) addSpecimens("host.dbs." + name, false, cfg_.db_kind, f, p);
  for (auto& [name, f] : users_) addSpecimens("host.users." + name, false, cfg_.db_kind, f, p);
  for (auto& [name, f] : verbs_) addSpecimens("host.verbs." + name, false, cfg_.db_kind, f, p);
  for (auto& [name, f] : callers_) addSpecimens("host.callers." + name, false, cfg_.db_kind, f, p);
  EmitTags(p);
  // hist_ is reset after writing, so each sample's bands hold only that period's counted events.
  hist_.AddSpecimen("host.totals.queries.latency.", p);
  hist_.Reset();
  // Both running totals are sent as kDerive values.
  p.Set("agents." + cfg_.agent_name + ".queries.tput", static_cast<double>(events_processed_),
        telemetry::kDerive);
  p.Set("host.totals.queries.digest_truncated.tput", static_cast<double>(digest_truncated_),
        telemetry::kDerive);
  return s;
}

void QueryStats::Cleanup() {
  // A family is dropped only when nothing of the current period is in it,
  // so events that were not counted (no duration, cursor operations) keep
  // their rows and errors until the family is emitted.
  auto sweep = [](auto& m) {
    for (auto it = m.begin(); it != m.end();) {
      it = it->second.Idle() ? m.erase(it) : std::next(it);
    }
  };
  sweep(queries_);
  sweep(verbs_);
  sweep(tag_families_);
  sweep(dbs_);
  sweep(users_);
  sweep(callers_);
  // The caches point into the maps.
  db_cache_.clear();
  user_cache_.clear();
  caller_cache_.clear();
}

}  // namespace tw::dbagent
