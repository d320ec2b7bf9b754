/*
 * Watches the rate of new distinct tag pairs through tagrate::Detector and turns it into a
 * per-period verdict: emit tag metrics, hold them, or stop tagging for good. AddTag feeds the
 * detector and Decide reads it once per period. On a high rate, handleHighTagRate either blocks
 * the one tag name holding most pairs, in which case the detector is rebuilt and tagging goes on,
 * or drops the detector, after which every verdict disables tagging. Each high-rate case can also
 * post an event through start_send.
 */
#include "agents/dbagent/tag_rate.h"

#include <cmath>
#include <unordered_map>
#include <vector>

#include "core/ident/ident.h"
#include "core/sync/task.h"
#include "core/text/text.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace tw::dbagent {

namespace {

// Truncates toward zero: 2.9 gives 2.
int64_t IntPart(double x) { return static_cast<int64_t>(x); }

// Stands in when no block_tag callback is set; returning false makes the caller disable tagging.
bool CannotBlockTag(const std::string& name) {
  log::Warnf("cannot blacklist individual tags [{}]; disabling tag metrics", text::Quote(name));
  return false;
}

}  // namespace

Result<tagrate::Detector> TagRateDetector::fresh() const {
  return tagrate::Detector::New(o_.capacity, kTagTimeThreshold, o_.max_avg_digest_rate, *o_.clock);
}

Result<std::unique_ptr<TagRateDetector>> TagRateDetector::New(TagRateOptions o) {
  auto d = tagrate::Detector::New(o.capacity, kTagTimeThreshold, o.max_avg_digest_rate, *o.clock);
  if (!d.ok()) return d.status();
  // By default the event is posted from a task named "highTagRateEvent", so Decide does not wait
  // on the API.
  if (!o.start_send) {
    o.start_send = [](std::function<void()> fn) {
      sync::StartTask("highTagRateEvent", std::move(fn));
    };
  }
  return std::unique_ptr<TagRateDetector>(new TagRateDetector(std::move(o), std::move(*d)));
}

void TagRateDetector::AddTag(std::string_view name, std::string_view value, ts::Ts period) {
  if (det_) det_->AddTag(name, value, period);
}

TagRateControl::Verdict TagRateDetector::Decide(const TagFamilies& families,
                                                uint64_t tagged_count) {
  Verdict v;
  // Once the detector is dropped every later verdict is the same.
  if (!det_) {  // tagging went off earlier
    v.emit = false;
    v.disable_tagging = true;
    return v;
  }
  v.avg_rate = det_->PreviousAvgRate();
  if (det_->HighRate()) {
    v.emit = false;
    if (handleHighTagRate(families)) {
      // Same size as the one it replaces, so it cannot fail.
      auto d = fresh();
      if (d.ok()) det_.emplace(std::move(*d));
    } else {
      v.disable_tagging = true;
      det_.reset();
    }
  } else if (det_->Primed()) {
    v.emit = true;
  } else {
    // Before the detector is primed, the period emits only while its tagged count is below the
    // integer part of the rate: at 2.5, counts 0 and 1 emit.
    v.emit = static_cast<int64_t>(tagged_count) < IntPart(o_.max_avg_digest_rate);
  }
  return v;
}

bool TagRateDetector::handleHighTagRate(const TagFamilies& families) {
  const auto n = static_cast<int64_t>(families.size());
  // With a rate of 5 the bound is 50: a high-rate signal over fewer families is logged as a
  // misfire, and the detector is restarted with tagging kept.
  const int64_t bound = IntPart(10 * o_.max_avg_digest_rate);
  if (n < bound) {
    log::Printf("tagrate detector misfire: {} < {} tags", n, bound);
    return true;
  }

  // Families per name; on a tie the name met first wins.
  std::vector<std::pair<std::string, int64_t>> counts;
  std::unordered_map<std::string, std::size_t> index;
  families.ForEachName([&](std::string_view name) {
    auto [it, fresh] = index.try_emplace(std::string(name), counts.size());
    if (fresh) counts.emplace_back(std::string(name), 0);
    ++counts[it->second].second;
  });
  std::size_t mode = 0;
  for (std::size_t i = 1; i < counts.size(); ++i) {
    if (counts[i].second > counts[mode].second) mode = i;
  }
  // With no names, the blamed name is empty and its count 0.
  const std::string name = counts.empty() ? std::string() : counts[mode].first;
  const int64_t on_mode = counts.empty() ? 0 : counts[mode].second;
  const auto names = static_cast<int64_t>(counts.size());

  bool tagging = false;
  // The mode name must hold at least the integer square root of the family count: for 100
  // families, 10.
  if (on_mode < IntPart(std::sqrt(static_cast<double>(n)))) {
    // The new pairs are spread over many names: no one tag to blame.
    log::Warnf("too many tag names [{} names for {} tags, {} on mode], disabling tag metrics",
               names, n, on_mode);
  } else {
    log::Printf("tag {} triggered the Tag Rate detector [{} in {}; {} tag names], blocking",
                text::Quote(name), on_mode, n, names);
    tagging = o_.block_tag ? o_.block_tag(name) : CannotBlockTag(name);
  }

  if (o_.events) {
    apiclient::Event e;
    e.Start = ts::Now(*o_.clock);
    e.UUID = ident::Rand();
    e.Host = o_.host_id;
    e.Type = kHighTagRateEventType;
    e.Metric = "agents." + o_.agent_name + ".tags.avg_tput";
    if (tagging) {
      e.Level = "info";
      e.Message = "High distinct tag rate detected for " + text::Quote(name) +
                  ". Tag metrics disabled for that particular tag.";
    } else {
      e.Level = "warn";
      e.Message =
          "High distinct tag rate detected. Tag metrics disabled. Please contact Tarnwhistle for "
          "support.";
    }
    // The event and the event sink are captured by value, so the send does not depend on the
    // detector's state after Decide returns; a failure is only logged.
    o_.start_send([events = o_.events, e]() mutable {
      const std::string message = e.Message;
      Status s = events->Create(e);
      if (!s.ok()) {
        log::Warnf("Failed to send high distinct tag rate event [{}]: {}", message, s.message());
      }
    });
  }
  // True means tagging continues, with one tag blocked or after a misfire.
  return tagging;
}

}  // namespace tw::dbagent
