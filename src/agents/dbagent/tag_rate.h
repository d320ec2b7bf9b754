// The agent's tag-rate control: a tag-rate detector fed with every comment
// tag pair, and at each emission the decision whether tag families become
// metrics. A tag whose value changes with every execution (a request id, a
// trace id) would make a family per query; when new pairs keep coming
// faster than the configured rate for several 90-second buckets, tag
// metrics are switched off for the rest of the run and the service is told
// with a "High Distinct Tag Rate" event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/dbagent/query_tags.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/queryagent/tagrate/tagrate.h"
#include "core/errors/errors.h"
#include "core/sync/clock.h"

namespace tw::dbagent {

inline constexpr char kHighTagRateEventType[] = "High Distinct Tag Rate";
inline constexpr ts::Ts kTagTimeThreshold = 60;

struct TagRateOptions {
  double max_avg_digest_rate = 10;  // --max-avg-digest-rate: the high rate
  uint64_t capacity = 7500;      // --max-sample-slots: the detector's sketch
  uint64_t host_id = 0;           // --host-id, on the event
  std::string agent_name = "tw_vitess_metrics";  // scrubbed, in the gauge's name
  // Creates the event (POST /events) directly, not through the event
  // reporter; null: no event.
  std::shared_ptr<eventreporter::EventClient> events;
  // Given the tag name that drove the rate: blocks that one tag and returns
  // whether tagging stays on. Empty: individual tags cannot be blocked, so
  // tag metrics go off.
  std::function<bool(const std::string& name)> block_tag;
  sync::Clock* clock = &sync::Clock::Real();  // the detector's "now", the event's start
  // Runs the event's creation; empty: on a task of its own, so the
  // statistics never wait on the service.
  std::function<void(std::function<void()>)> start_send;
};

class TagRateDetector final : public TagRateControl {
 public:
  // Fails when the detector's sketch cannot be made.
  static Result<std::unique_ptr<TagRateDetector>> New(TagRateOptions o);

  void AddTag(std::string_view name, std::string_view value, ts::Ts period) override;
  // Reports the detector's last average; at a high rate handles it, starts
  // a new detector and emits nothing; otherwise emits once primed, and
  // while warming up only periods with fewer tagged queries than the rate.
  Verdict Decide(const TagFamilies& families, uint64_t tagged_count) override;

  const tagrate::Detector* detector() const { return det_ ? &*det_ : nullptr; }

 private:
  explicit TagRateDetector(TagRateOptions o, tagrate::Detector d)
      : o_(std::move(o)), det_(std::move(d)) {}
  Result<tagrate::Detector> fresh() const;
  // Returns whether tagging stays on.
  bool handleHighTagRate(const TagFamilies& families);

  TagRateOptions o_;
  std::optional<tagrate::Detector> det_;
};

}  // namespace tw::dbagent
