#include "agents/dbagent/query_stats.h"

#include <chrono>
#include <cstdio>

#include "core/text/trim.h"

namespace tw::dbagent {

namespace {

constexpr std::string_view kUnknownDatabase = "unknown_database";
constexpr std::string_view kUnknownUser = "unknown_user";

std::string queryPrefix(uint64_t id) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id));
  return std::string("host.queries.q.") + hex;
}

}  // namespace

namespace {

// The address part of a caller: inside a leading "[...]", else before the
// first ':'.
std::string_view originHost(std::string_view origin) {
  if (!origin.empty() && origin.front() == '[') {
    if (auto end = origin.find(']'); end != std::string_view::npos) return origin.substr(1, end - 1);
    return origin;
  }
  return origin.substr(0, origin.find(':'));
}

}  // namespace

std::string ScrubOriginTag(std::string_view origin) {
  return telemetry::ScrubMetricNameComponent(originHost(origin));
}

QueryStats::QueryStats(MetricsConfig cfg, QueryTagQueue* tags,
                       std::unique_ptr<TagRateControl> tagRate, ts::Ts start)
    : cfg_(std::move(cfg)),
      tags_(tags),
      tagRate_(tagRate ? std::move(tagRate) : std::make_unique<AllowAllTags>()),
      tagging_(!cfg_.disableTagging),
      period_(start) {}

familyStats& QueryStats::family(familyMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) it = m.try_emplace(std::string(key)).first;
  return it->second;
}

template <typename Make>
const QueryStats::cachedName& QueryStats::resolve(nameCache& cache, std::string_view raw, Make make) {
  if (auto it = cache.find(raw); it != cache.end()) return it->second;
  // Names that vary without end (a database per tenant) must not grow the
  // cache without bound; starting over costs one scrub per name.
  if (cache.size() >= kNameCacheSize) cache.clear();
  return cache.try_emplace(std::string(raw), make(raw)).first->second;
}

std::size_t QueryStats::families() const {
  return queries_.size() + dbs_.size() + users_.size() + callers_.size() + verbs_.size() +
         tagFamilies_.size();
}

void QueryStats::Add(const query::QueryEvent& e) {
  if (e.IsBlacklisted()) return;
  const sync::Duration duration = e.Duration();
  const bool counted = duration.count() > 0 && !e.IsCursorOp();
  const uint64_t id = e.QueryID();

  update_.clear();
  pending_.clear();
  update_.push_back(&totals_);
  update_.push_back(&queries_.try_emplace(id).first->second);

  // The execution-plan statements monitoring agents issue themselves carry
  // this marker; they must not show up as the application's errors or tags.
  bool selfIssued = false;
  for (const query::Tag& t : e.Tags()) {
    if (t.Name == "twopts" && t.Value == "sampleexplain") {
      selfIssued = true;
      break;
    }
  }

  bool pendingAny = false;
  auto pend = [&](const char* key, const std::string& value) {
    pendingAny = true;
    if (tags_ != nullptr) pending_.push_back({id, key, value});
  };

  if (!cfg_.disableDbMetrics) {
    const cachedName& db = resolve(dbCache_, e.Database(), [&](std::string_view raw) {
      cachedName c;
      std::string name;
      if (!raw.empty()) name = telemetry::ScrubMetricNameComponent(text::TrimSpace(raw));
      if (name.empty()) name = kUnknownDatabase;
      if (name != kUnknownDatabase) {
        c.tag = name;
        if (cfg_.digestMetrics) name = telemetry::DigestNumbers(name);
      }
      c.fam = &family(dbs_, name);
      return c;
    });
    if (tagging_ && !db.tag.empty()) pend("db", db.tag);
    update_.push_back(db.fam);
  }

  if (!cfg_.disableUserMetrics && !e.User().empty()) {
    const cachedName& user = resolve(userCache_, e.User(), [&](std::string_view raw) {
      cachedName c;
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

  if (!cfg_.disableCallerMetrics && !e.Origin().empty()) {
    // Connections from one host differ only in their port, so the cache is
    // keyed by the address alone.
    const cachedName& caller = resolve(callerCache_, originHost(e.Origin()), [&](std::string_view host) {
      cachedName c;
      std::string name = telemetry::ScrubMetricNameComponent(host);
      if (name.empty()) return c;
      c.tag = name;
      c.fam = &family(callers_, name);
      return c;
    });
    if (caller.fam != nullptr) {
      if (tagging_) pend("origin", caller.tag);
      update_.push_back(caller.fam);
    }
  }

  if (const std::string& verb = e.Verb(); !verb.empty()) {
    if (auto it = verbs_.find(verb); it != verbs_.end()) {
      update_.push_back(&it->second);
    } else if (std::string scrubbed = telemetry::ScrubMetricNameComponent(verb); !scrubbed.empty()) {
      update_.push_back(&family(verbs_, scrubbed));
    }
  }

  if ((pendingAny || !e.Tags().empty()) && !selfIssued && tagging_) addTags(e);

  if (counted) hist_.Inc(std::chrono::duration<double>(duration).count());

  const sync::Duration lock = e.LockTime();
  const uint64_t affected = e.AffectedRows(), examined = e.ExaminedRows(), sent = e.SentRows();
  const std::string code = selfIssued || e.Error().empty()
                               ? std::string()
                               : telemetry::ScrubMetricNameComponent(e.Error());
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
    if (!selfIssued) {
      f->Warnings += e.Warnings();
      if (e.SlowQueryFlag()) ++f->SlowFlag;
      if (e.BadIndexFlag()) ++f->NoGoodIndexFlag;
      if (e.NoIndexFlag()) ++f->NoIndexFlag;
      if (!code.empty()) f->AddError(code);
    }
    f->Quantiles.Insert(ns);
  }

  ++eventsProcessed_;
  if (e.DigestIsTruncated()) ++digestTruncated_;
}

void QueryStats::addTags(const query::QueryEvent& e) {
  bool tagged = false;
  for (const query::Tag& t : e.Tags()) {
    std::string name = telemetry::ScrubMetricNameComponent(t.Name);
    if (name.empty()) continue;
    std::string value = telemetry::ScrubMetricNameComponent(t.Value);
    if (value.empty() || !TagFits(name, value)) continue;
    std::string key;
    key.reserve(name.size() + 1 + value.size());
    key.append(name).append(1, '.').append(value);
    update_.push_back(&family(tagFamilies_, key));
    tagRate_->AddTag(name, value, period_);
    if (tags_ != nullptr) pending_.push_back({e.QueryID(), std::move(name), std::move(value)});
    tagged = true;
  }
  if (tagged) update_.push_back(&taggedTotals_);
  if (tags_ == nullptr) return;
  for (QueryTag& t : pending_) {
    if (TagFits(t.Key, t.Value)) tags_->TrySend(std::move(t));
  }
}

namespace {

// The tag families keyed "<name>.<value>"; a scrubbed name holds no '.'.
class familyNames final : public TagFamilies {
 public:
  template <typename Map>
  explicit familyNames(const Map& m)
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

void QueryStats::emitTags(telemetry::Points& points) {
  bool emit = false;
  if (tagging_ && taggedTotals_.Count != 0) {
    const TagRateControl::Verdict v =
        tagRate_->Decide(familyNames(tagFamilies_), taggedTotals_.Count);
    points.Set("agents." + cfg_.agentName + ".tags.avg_tput", v.avgRate, telemetry::kGauge);
    if (v.disableTagging) tagging_ = false;
    emit = v.emit && tagging_;
    if (!emit) {
      tagFamilies_.clear();
      taggedTotals_.Reset();
    }
  } else if (!tagging_) {
    tagFamilies_.clear();
    taggedTotals_.Reset();
  }
  if (!emit) return;
  for (auto& [key, f] : tagFamilies_) {
    addSpecimens("host.queries.tagged." + key, false, cfg_.dbKind, f, points);
  }
  addSpecimens("host.totals.queries.tagged", false, cfg_.dbKind, taggedTotals_, points);
}

std::optional<telemetry::Sample> QueryStats::Emit(sync::TimePoint tick) {
  period_ = ts::FromTime(tick);
  if (queries_.empty() && !cfg_.dryRun) return std::nullopt;

  telemetry::Sample s;
  s.Host = cfg_.hostId;
  s.Timestamp = period_;
  telemetry::Points& p = s.Points;
  p.reserve(8 * queries_.size() + 32);

  for (auto& [id, f] : queries_) addSpecimens(queryPrefix(id), true, cfg_.dbKind, f, p);
  if (totals_.Count != 0) addSpecimens("host.totals.queries", true, cfg_.dbKind, totals_, p);
  for (auto& [name, f] : dbs_) addSpecimens("host.dbs." + name, false, cfg_.dbKind, f, p);
  for (auto& [name, f] : users_) addSpecimens("host.users." + name, false, cfg_.dbKind, f, p);
  for (auto& [name, f] : verbs_) addSpecimens("host.verbs." + name, false, cfg_.dbKind, f, p);
  for (auto& [name, f] : callers_) addSpecimens("host.callers." + name, false, cfg_.dbKind, f, p);
  emitTags(p);
  hist_.AddSpecimen("host.totals.queries.latency.", p);
  hist_.Reset();
  p.Set("agents." + cfg_.agentName + ".queries.tput", static_cast<double>(eventsProcessed_),
        telemetry::kDerive);
  p.Set("host.totals.queries.digest_truncated.tput", static_cast<double>(digestTruncated_),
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
  sweep(tagFamilies_);
  sweep(dbs_);
  sweep(users_);
  sweep(callers_);
  // The caches point into the maps.
  dbCache_.clear();
  userCache_.clear();
  callerCache_.clear();
}

}  // namespace tw::dbagent
