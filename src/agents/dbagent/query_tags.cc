/*
 * Turns a stream of query tag batches into periodic bulk uploads of tags grouped by query.
 * ProcessTags runs the loop: queued batches go through OnTag, which drops tags the sketch has
 * definitely seen and caps how many are accepted per interval. Each tick goes to OnTick, which,
 * once the jittered send time has passed, hands the grouped tags to an upload task. One token in
 * token_ allows one upload at a time, and self-metric counters are written as gauges in a sample
 * on each tick.
 */
#include "agents/dbagent/query_tags.h"

#include <optional>
#include <random>
#include <unordered_map>

#include "core/stats/sketch/sketch.h"
#include "core/sync/select.h"
#include "core/sync/task.h"
#include "log/log.h"

namespace tw::dbagent {

void ResultLogger::Report(const std::vector<apiclient::Query>& queries) {
  // Logs only how many queries each payload carries.
  log::Debugf("Sent tags for {} queries", queries.size());
}

namespace {

// The accepted tags of one interval: per query, in the order the queries
// first came, each query's tags by key with the values in arrival order.
class PendingTags {
 public:
  void Add(QueryTag t) {
    // Each query id maps to its position on first sight, so output follows first arrival. Tags for
    // 7, then 3, then 7 give the order 7, 3, with the second tag of 7 added to the first entry.
    auto [it, fresh] = index_.try_emplace(t.Query, queries_.size());
    if (fresh) {
      apiclient::Query q;
      q.Id = t.Query;
      q.Tags.emplace();
      queries_.push_back(std::move(q));
    }
    (*queries_[it->second].Tags)[std::move(t.Key)].push_back(std::move(t.Value));
  }
  // The payload (query 0 is no query and is left out); starts afresh.
  std::vector<apiclient::Query> Take() {
    std::vector<apiclient::Query> out;
    out.reserve(queries_.size());
    for (apiclient::Query& q : queries_) {
      // Entries for query 0 are dropped here rather than refused in Add.
      if (q.Id != 0) out.push_back(std::move(q));
    }
    // Clearing both the vector and the index keeps positions consistent for the next interval.
    queries_.clear();
    index_.clear();
    return out;
  }

 private:
  std::vector<apiclient::Query> queries_;
  std::unordered_map<uint64_t, std::size_t> index_;
};

void Upload(QueryTagsApi& api, const std::vector<apiclient::Query>& payload) {
  const apiclient::Reply r = api.BulkCreateTags(payload);
  // A transport error and a non-200 status are logged separately. A reply without a status code
  // counts as success.
  if (!r.ok()) {
    log::Warnf("can't update tags: {}", r.error.message());
  } else if (r.status_code && *r.status_code != 200) {
    log::Warnf("can't update tags: HTTP {}", *r.status_code);
  }
}

}  // namespace

struct TagProcessor::State {
  explicit State(sketch::SetByte s) : seen(std::move(s)) {}
  sketch::SetByte seen;
  PendingTags pending;
};

TagProcessor::TagProcessor(TagsTask task)
    : task_(std::move(task)),
      prefix_("agents." + telemetry::ScrubMetricNameComponent(task_.agent_name) + ".querytag."),
      next_send_(task_.clock->Now() + kTagSendPeriod) {
  // The token channel starts holding one token, so the first send can proceed.
  token_->TrySend(1);
  if (!task_.random) {
    // The default source draws uniform values in [0, 1) to jitter the send time.
    task_.random = [gen = std::mt19937_64(std::random_device{}())]() mutable {
      return std::uniform_real_distribution<double>(0, 1)(gen);
    };
  }
  if (!task_.start_upload) {
    // By default each upload runs on its own task named ProcessTagsPut.
    task_.start_upload = [](std::function<void()> fn) {
      sync::StartTask("ProcessTagsPut", std::move(fn));
    };
  }
}

TagProcessor::~TagProcessor() = default;

Result<std::unique_ptr<TagProcessor>> TagProcessor::New(TagsTask task) {
  // The sketch is built first, so a bad max_tag_slots fails New before any processor exists. st_
  // is set right after construction, and the other methods rely on it.
  auto seen = sketch::SetByte::New(task.max_tag_slots);
  if (!seen.ok()) return seen.status();
  std::unique_ptr<TagProcessor> p(new TagProcessor(std::move(task)));
  p->st_ = std::make_unique<State>(std::move(*seen));
  return p;
}

std::size_t TagProcessor::SketchBytes() const { return st_->seen.set().Bytes(); }

void TagProcessor::OnTag(QueryTag t) {
  // Once accepted_ reaches limit_, further tags count as discarded until a send resets accepted_.
  if (accepted_ >= limit_) {
    ++discarded_;
    return;
  }
  key_.clear();
  // The key names one query, key and value; query 7 with app=web_1 gives "7:app:web_1".
  key_.append(std::to_string(t.Query)).append(1, ':').append(t.Key).append(1, ':').append(t.Value);
  // Only a definite match is dropped. Perhaps-seen and never-seen tags are both accepted and
  // counted apart.
  switch (st_->seen.Update(key_)) {
    case sketch::kDefinitelySeen:
      ++definitely_;
      return;
    case sketch::kPerhapsSeen:
      ++perhaps_;
      break;
    case sketch::kNeverSeen:
      ++never_;
      break;
  }
  pending_bytes_ += t.Key.size() + t.Value.size();
  st_->pending.Add(std::move(t));
  ++accepted_;
}

void TagProcessor::OnTick(polytick::Tick now) {
  const bool want_samples = task_.samples != nullptr;
  // A send needs both the due time and at least one accepted tag. The token is taken without
  // waiting.
  if (now > next_send_ && accepted_ > 0) {
    if (token_->TryRecv()) {
      // The factor 0.9 + r/5 ranges from 0.9 to 1.1 periods; r = 0.5 gives exactly one
      // kTagSendPeriod.
      next_send_ = now + std::chrono::duration_cast<sync::Duration>(
                            kTagSendPeriod * (0.9 + task_.random() / 5));
      // While below the maximum, each send raises the limit by one sixtieth of the gap between the
      // first and maximum limits.
      if (limit_ < kMaxIntervalLimit) limit_ += (kMaxIntervalLimit - kFirstIntervalLimit) / 60;
      // The payload is shared, read-only, between the reporter and the upload task.
      auto payload = std::make_shared<const std::vector<apiclient::Query>>(st_->pending.Take());
      pending_bytes_ = 0;
      if (task_.reporter) task_.reporter->Report(*payload);
      if (want_samples) {
        points_.Set(prefix_ + "new.tput", static_cast<double>(accepted_), telemetry::kGauge);
      }
      if (!task_.api || task_.dry_run || payload->empty()) {
        // When nothing goes out, the token is returned at once, so the next interval can send.
        token_->TrySend(1);
      } else {
        // The task captures the api, payload and token by value, not `this`.
        task_.start_upload([api = task_.api, payload, token = token_] {
          // The token goes back whatever the outcome, also when the
          // request fails by an exception.
          struct GiveBack {
            sync::Chan<int>& t;
            ~GiveBack() { t.TrySend(1); }
          } back{*token};
          Upload(*api, *payload);
        });
      }
      accepted_ = 0;
    } else if (want_samples) {
      // send_wait marks a tick when a send was due but an earlier upload still held the token.
      points_.Set(prefix_ + "send_wait.tput", 1, telemetry::kGauge);
    }
  }
  if (!want_samples) return;
  const std::pair<const char*, uint64_t*> counters[] = {
      {"sketch.definitely_seen.tput", &definitely_},
      {"sketch.perhaps_seen.tput", &perhaps_},
      {"sketch.never_seen.tput", &never_},
      {"discarded.tput", &discarded_},
  };
  for (auto [name, counter] : counters) {
    // Zero counters are skipped. The others are written and reset, so each gauge is the count
    // since it was last written.
    if (*counter == 0) continue;
    points_.Set(prefix_ + name, static_cast<double>(*counter), telemetry::kGauge);
    *counter = 0;
  }
  if (points_.empty()) return;
  telemetry::Sample s;
  s.Host = task_.host_id;
  s.Timestamp = ts::FromTime(now);
  s.Points = std::move(points_);
  // points_ is replaced after the move, so the next tick starts from an empty set.
  points_ = telemetry::Points();
  task_.samples->Send(std::move(s));
}

Status ProcessTags(TagsTask task, QueryTagQueue& tags, sync::Chan<polytick::Tick>& ticks) {
  // The clock and health references are taken before the task is moved into the processor.
  sync::Clock& clock = *task.clock;
  health::Reporter& health = *task.health;
  auto made = TagProcessor::New(std::move(task));
  if (!made.ok()) return made.status();
  TagProcessor& p = **made;

  // Tags come in bursts of thousands a second: one wake-up takes what is
  // queued, up to a bound that keeps ticks on time. A tick first takes the
  // tags queued before it, so an upload holds everything offered until then.
  constexpr std::size_t kBatchesPerWakeUp = kQueryTagQueueSize;
  auto take = [&](QueryTagBatch& batch) {
    for (QueryTag& t : batch) p.OnTag(std::move(t));
  };
  auto drain = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto more = tags.TryRecv();
      // Stops early once the queue is empty.
      if (!more) break;
      take(*more);
    }
  };
  bool done = false;
  while (!done) {
    sync::Select(clock)
        .Recv<QueryTagBatch>(tags,
                             [&](std::optional<QueryTagBatch> batch) {
                               // A closed tag queue ends the loop.
                               if (!batch) {
                                 done = true;
                                 return;
                               }
                               take(*batch);
                               // One wake-up handles the received batch plus up to
                               // kBatchesPerWakeUp - 1 more.
                               drain(kBatchesPerWakeUp - 1);
                             })
        .Recv<polytick::Tick>(ticks,
                              [&](std::optional<polytick::Tick> t) {
                                if (!t) {
                                  done = true;
                                  return;
                                }
                                // Queued tags are taken before OnTick, so a send includes
                                // everything offered before the tick.
                                drain(kBatchesPerWakeUp);
                                p.OnTick(*t);
                                health.Ok();
                              })
        .Wait();
  }
  // Closing either channel ends the loop with an OK status.
  return Status();
}

}  // namespace tw::dbagent
