// One family's statistics for the current period, and the metrics it turns
// into at the period's end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/clock.h"
#include "core/telemetry/telemetry.h"
#include "quantile/quantile.h"

namespace tw::dbagent {

struct errorStat {
  std::string code;  // the scrubbed error text
  uint32_t count = 0;
};

struct familyStats {
  // Families target the 0.99 quantile with epsilon 0.01; the totals, which
  // see every query, use a tighter 0.001.
  explicit familyStats(double epsilon = 0.01);

  uint64_t Count = 0;  // counted executions (duration > 0, not a cursor op)
  sync::Duration Duration{0};
  sync::Duration LockTime{0};
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t SentRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  std::vector<errorStat> Errors;  // in order of first appearance
  quantile::Stream Quantiles;     // durations in nanoseconds

  void AddError(std::string_view code);
  // Whether the period has added anything since the last reset.
  bool Idle() const;
  void Reset();
};

// Writes the family's points under `prefix` and resets the family. `full`
// adds the errors again under ".errors." + dbKind (query families and the
// totals); it has no effect when dbKind is empty.
void addSpecimens(const std::string& prefix, bool full, const std::string& db_kind,
                  familyStats& f, telemetry::Points& points);

}  // namespace tw::dbagent
