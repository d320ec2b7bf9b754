// What the statistics task hands to the tag pipeline: the tags each query
// carried, and the control that decides whether tag families become metrics;
// and the tag task (ProcessTags) that teaches the service which tags each
// query carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/records.h"
#include "api-client/reply.h"
#include "core/errors/errors.h"
#include "core/health/health.h"
#include "core/polytick/polytick.h"
#include "core/sync/chan.h"
#include "core/sync/clock.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace tw::dbagent {

struct QueryTag {
  uint64_t Query = 0;
  std::string Key;
  std::string Value;
  bool operator==(const QueryTag&) const = default;
};

// Written without waiting by the statistics task, in batches: a busy log
// carries several tags per query, and a hand-off per tag cost the tag task
// more than its own work. A full queue drops the batch.
using QueryTagBatch = std::vector<QueryTag>;
using QueryTagQueue = sync::Chan<QueryTagBatch>;
// Tags per batch; a batch also goes at the end of every hand-off of events
// to the statistics task and at every emission, so none waits long.
inline constexpr std::size_t kQueryTagBatchSize = 256;
// Batches the queue holds: about 4096 tags.
inline constexpr std::size_t kQueryTagQueueSize = 16;

// The longest tag, name and value with one byte between them. A longer one
// could never be part of a metric name (255 bytes at most, with the
// "host.queries.tagged." prefix and a suffix), and a query log line may be
// megabytes long: such tags are dropped where they are found, so neither
// the tag families nor the tag queue ever hold one.
inline constexpr std::size_t kMaxTagBytes = 200;
inline bool TagFits(std::string_view name, std::string_view value) {
  return name.size() + 1 + value.size() <= kMaxTagBytes;
}

// The tag families of one period, as the rate control sees them.
class TagFamilies {
 public:
  virtual ~TagFamilies() = default;
  virtual std::size_t size() const = 0;
  // Calls `fn` with the (scrubbed) tag name of every family, in no fixed
  // order.
  virtual void ForEachName(const std::function<void(std::string_view)>& fn) const = 0;
};

// Watches how fast new tag pairs appear and decides, each period with tagged
// queries, whether the tag families are emitted. Owned by the statistics
// task and called only from it.
class TagRateControl {
 public:
  struct Verdict {
    double avg_rate = 0;  // reported as the ".tags.avg_tput" gauge
    bool emit = true;    // false: the tag families are dropped unemitted
    bool disable_tagging = false;  // true: no tags for the rest of the run
  };
  virtual ~TagRateControl() = default;
  // A tag pair met in the period stamped `period`.
  virtual void AddTag(std::string_view name, std::string_view value, ts::Ts period) = 0;
  // At emission, when the tagged totals counted queries this period.
  virtual Verdict Decide(const TagFamilies& families, uint64_t tagged_count) = 0;
};

// Emits every tag family; the rate is not watched.
class AllowAllTags final : public TagRateControl {
 public:
  void AddTag(std::string_view, std::string_view, ts::Ts) override {}
  Verdict Decide(const TagFamilies&, uint64_t) override { return {}; }
};

// The check-in and ticker subscription name of the tag task.
inline constexpr char kProcessTagsTaskName[] = "ProcessTags";
inline constexpr std::size_t kFirstIntervalLimit = 300;
inline constexpr std::size_t kMaxIntervalLimit = 3000;
inline constexpr sync::Duration kTagSendPeriod = std::chrono::seconds(60);

// The upload target: PUT /queries with one record per query, its tags by
// name.
class QueryTagsApi {
 public:
  virtual ~QueryTagsApi() = default;
  virtual apiclient::Reply BulkCreateTags(const std::vector<apiclient::Query>& queries) = 0;
};

// Told of every payload the tag task builds (before it is uploaded).
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void Report(const std::vector<apiclient::Query>& queries) = 0;
};

// Logs "Sent tags for <n> queries" at debug level.
class ResultLogger final : public ResultReporter {
 public:
  void Report(const std::vector<apiclient::Query>& queries) override;
};

struct TagsTask {
  uint64_t host_id = 0;                     // --host-id, on the self-metric samples
  std::string agent_name;                   // scrubbed into "agents.<name>.querytag."
  uint64_t max_tag_slots = 1'000'000;        // --max-tag-slots: the seen-tags sketch
  bool dry_run = false;                     // payloads are built and reported, never sent
  std::shared_ptr<QueryTagsApi> api;       // null: nothing is uploaded
  std::shared_ptr<ResultReporter> reporter;                  // may be null
  sync::Chan<telemetry::Sample>* samples = nullptr;          // self-metrics; may be null
  health::Reporter* health = &health::Discard();
  sync::Clock* clock = &sync::Clock::Real();                 // the start time
  // A uniform number in [0, 1) that spreads the uploads of many agents;
  // empty: a generator of the task's own.
  std::function<double()> random;
  // Runs one upload; empty: on a task of its own.
  std::function<void(std::function<void()> upload)> start_upload;
};

// The tag task's state and its two events, apart from the queues.
class TagProcessor {
 public:
  // Fails when the sketch cannot be made.
  static Result<std::unique_ptr<TagProcessor>> New(TagsTask task);
  TagProcessor(const TagProcessor&) = delete;
  TagProcessor& operator=(const TagProcessor&) = delete;
  ~TagProcessor();

  void OnTag(QueryTag t);
  void OnTick(polytick::Tick now);

  std::size_t accepted() const { return accepted_; }
  std::size_t limit() const { return limit_; }
  sync::TimePoint NextSend() const { return next_send_; }
  // The bytes held by the pending tags (keys and values).
  std::size_t PendingBytes() const { return pending_bytes_; }
  std::size_t SketchBytes() const;

 private:
  struct State;
  explicit TagProcessor(TagsTask task);

  TagsTask task_;
  std::string prefix_;
  std::unique_ptr<State> st_;
  std::size_t accepted_ = 0;
  std::size_t limit_ = kFirstIntervalLimit;
  std::size_t pending_bytes_ = 0;
  sync::TimePoint next_send_;
  // One token: an upload in flight holds it, so at most one runs at a time
  // and a stalled service costs one interval's tags, not a pile of them.
  std::shared_ptr<sync::Chan<int>> token_ = std::make_shared<sync::Chan<int>>(1);
  uint64_t definitely_ = 0, perhaps_ = 0, never_ = 0, discarded_ = 0;
  telemetry::Points points_;
  std::string key_;
};

// The tag task. Reads tags and ticks until either queue closes. Each tag is
// remembered in a fixed-size sketch of "<query>:<key>:<value>" texts and
// dropped when already sent; at most the interval limit (300, growing by 45
// per upload to 3000) are accepted between uploads, the rest are counted
// and dropped. About once a minute the accepted tags go to the service in
// one upload, on a task of its own; a tick that finds the last upload still
// running waits for the next one. Memory is the sketch plus at most one
// interval's tags pending and one in flight.
//
// Fails at once, before reading anything, when the sketch cannot be made
// (--max-tag-slots above the supported size).
Status ProcessTags(TagsTask task, QueryTagQueue& tags, sync::Chan<polytick::Tick>& ticks);

}  // namespace tw::dbagent
