// What the statistics task hands to the tag pipeline: the tags each query
// carried, and the control that decides whether tag families become metrics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sync/chan.h"
#include "core/ts/ts.h"

namespace tw::dbagent {

struct QueryTag {
  uint64_t Query = 0;
  std::string Key;
  std::string Value;
  bool operator==(const QueryTag&) const = default;
};

// Written without waiting by the statistics task; a full queue drops tags.
using QueryTagQueue = sync::Chan<QueryTag>;
inline constexpr std::size_t kQueryTagQueueSize = 4096;

// Watches how fast new tag pairs appear and decides, each period with tagged
// queries, whether the tag families are emitted. Owned by the statistics
// task and called only from it.
class TagRateControl {
 public:
  struct Verdict {
    double avgRate = 0;  // reported as the ".tags.avg_tput" gauge
    bool emit = true;    // false: the tag families are dropped unemitted
    bool disableTagging = false;  // true: no tags for the rest of the run
  };
  virtual ~TagRateControl() = default;
  // A tag pair met in the period stamped `period`.
  virtual void AddTag(std::string_view name, std::string_view value, ts::Ts period) = 0;
  // At emission, when the tagged totals counted queries this period.
  virtual Verdict Decide(std::size_t tagFamilies, uint64_t taggedCount) = 0;
};

// Emits every tag family; the rate is not watched.
class AllowAllTags final : public TagRateControl {
 public:
  void AddTag(std::string_view, std::string_view, ts::Ts) override {}
  Verdict Decide(std::size_t, uint64_t) override { return {}; }
};

}  // namespace tw::dbagent
