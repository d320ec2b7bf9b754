// The latency histogram of all counted queries, emitted once per period as
// one counter per band.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/telemetry/telemetry.h"

namespace tw::dbagent {

struct band {
  uint64_t count = 0;
  double max = 0;       // upper bound, seconds
  std::string unitStr;  // label
};

class histogram {
 public:
  // Appends to `bands` a last band up to +infinity labelled `maxLabel`; the
  // label width is the larger of `minWidth` and the longest band label.
  static histogram newHistogram(std::size_t min_width, std::string min_label, std::string max_label,
                                std::vector<band> bands);
  // The 13 bands of query latencies, 100us to 1s and beyond.
  static histogram Latency();

  // Counts a duration in seconds; durations up to 1 us are ignored.
  void Inc(double seconds);
  // One counter per band: prefix + "band_" + lower + "_" + upper + ".count".
  void AddSpecimen(const std::string& prefix, telemetry::Points& points) const;
  void Reset();

  const std::vector<band>& bands() const { return bands_; }

 private:
  std::vector<band> bands_;
  std::vector<std::string> names_;  // point-name suffixes, one per band
};

}  // namespace tw::dbagent
