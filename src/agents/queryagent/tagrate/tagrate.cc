/*
 * Counts tag pairs that are new or stale into a rate detector, using a last-seen sketch keyed by
 * the CRC-64 of "name=value".
 */
#include "agents/queryagent/tagrate/tagrate.h"

#include <algorithm>
#include <string>

namespace tw::tagrate {

Result<Detector> Detector::New(uint64_t capacity, ts::Ts time_threshold, double rate,
                               sync::Clock& clock) {
  // For example, rate 10 and threshold 60 give 1200 entries, so a capacity of 7500 wins.
  const double wanted = 2 * rate * static_cast<double>(time_threshold);
  const uint64_t from_rate = wanted > 0 ? static_cast<uint64_t>(wanted) : 0;
  auto s = sketch::LastSeen32P::New(std::max(capacity, from_rate));
  if (!s.ok()) return s.status();
  return Detector(std::move(*s), ratedetector::Detector(rate, clock), time_threshold);
}

void Detector::AddTag(std::string_view name, std::string_view value, ts::Ts t) {
  std::string key;
  key.reserve(name.size() + 1 + value.size());
  key.append(name).append(1, '=').append(value);
  const auto [last, certainty] = sketch_.LookupAndUpdate(sketch::SetByte::Crc64(key), t);
  // Unsigned: in the first threshold seconds of the epoch every pair counts.
  if (certainty != sketch::kDefinitelySeen || static_cast<uint32_t>(t - time_threshold_) >= last) {
    rate_.Inc(1, static_cast<int64_t>(t));
  }
}

}  // namespace tw::tagrate
