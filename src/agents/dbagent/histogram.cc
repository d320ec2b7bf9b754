/*
 * Builds a fixed list of latency bands with zero-padded labels and counts each duration into the
 * first band whose upper bound reaches it. It emits one counter per band. The names are built
 * once, at construction, in the same order as the bands.
 */
#include "agents/dbagent/histogram.h"

#include <algorithm>
#include <limits>

namespace tw::dbagent {

histogram histogram::newHistogram(std::size_t min_width, std::string min_label,
                                  std::string max_label, std::vector<band> bands) {
  histogram h;
  std::size_t width = min_width;
  // The width ignores max_label, which is appended next and never padded.
  for (const band& b : bands) width = std::max(width, b.unitStr.size());
  bands.push_back({0, std::numeric_limits<double>::infinity(), max_label});
  auto pad = [&](const std::string& label) {
    // Pads on the left with '0': "0us" at width 9 becomes "0000000us".
    return label.size() >= width ? label : std::string(width - label.size(), '0') + label;
  };
  std::string lower = pad(min_label);
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const bool last = i + 1 == bands.size();
    std::string upper = last ? bands[i].unitStr : pad(bands[i].unitStr);
    h.names_.push_back("band_" + lower + "_" + upper + ".count");
    // Each band's upper label becomes the lower label of the next band.
    lower = std::move(upper);
  }
  h.bands_ = std::move(bands);
  return h;
}

histogram histogram::Latency() {
  return newHistogram(9, "0us", "inf",
                      {{0, 0.0001, "100us"},
                       {0, 0.0005, "500us"},
                       {0, 0.001, "1000us"},
                       {0, 0.005, "5000us"},
                       {0, 0.01, "10000us"},
                       {0, 0.02, "20000us"},
                       {0, 0.04, "40000us"},
                       {0, 0.08, "80000us"},
                       {0, 0.16, "160000us"},
                       {0, 0.32, "320000us"},
                       {0, 0.64, "640000us"},
                       {0, 1.0, "1000000us"}});
}

void histogram::Inc(double seconds) {
  // The negated comparison also drops NaN, along with zero, negatives and exactly 1 us.
  if (!(seconds > 0.000001)) return;
  for (band& b : bands_) {
    // Upper bounds are inclusive: 0.0001 lands in the 100us band and 0.00010001 in the next; the
    // infinite last band takes everything larger.
    if (b.max >= seconds) {
      ++b.count;
      return;
    }
  }
}

void histogram::AddSpecimen(const std::string& prefix, telemetry::Points& points) const {
  for (std::size_t i = 0; i < bands_.size(); ++i) {
    points.Set(prefix + names_[i], static_cast<double>(bands_[i].count), telemetry::kCounter);
  }
}

void histogram::Reset() {
  for (band& b : bands_) b.count = 0;
}

}  // namespace tw::dbagent
