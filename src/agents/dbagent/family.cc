/*
 * Accumulates one family's query statistics over a period and turns them into counter points at
 * the period's end, then resets the family. Errors are counted both in a total and per distinct
 * code.
 */
#include "agents/dbagent/family.h"

namespace tw::dbagent {

// Tracks the 0.99 quantile, with epsilon as its allowed error.
familyStats::familyStats(double epsilon) : Quantiles(quantile::NewTargeted({0.99})) {
  Quantiles.SetEpsilon(epsilon);
}

void familyStats::AddError(std::string_view code) {
  ++TotalErrors;
  // A linear search by code keeps Errors in order of first appearance; a new code starts at 1.
  for (errorStat& e : Errors) {
    if (e.code == code) {
      ++e.count;
      return;
    }
  }
  Errors.push_back({std::string(code), 1});
}

bool familyStats::Idle() const {
  return Count == 0 && Duration.count() == 0 && LockTime.count() == 0 && Warnings == 0 &&
         AffectedRows == 0 && ExaminedRows == 0 && SentRows == 0 && NoIndexFlag == 0 &&
         NoGoodIndexFlag == 0 && SlowFlag == 0 && TotalErrors == 0 && Quantiles.Count() == 0;
}

void familyStats::Reset() {
  Count = 0;
  Duration = LockTime = sync::Duration{0};
  Warnings = AffectedRows = ExaminedRows = SentRows = 0;
  NoIndexFlag = NoGoodIndexFlag = SlowFlag = TotalErrors = 0;
  Errors.clear();
  Quantiles.Reset();
}

void addSpecimens(const std::string& prefix, bool full, const std::string& db_kind,
                  familyStats& f, telemetry::Points& points) {
  // Without a db kind there is no second name to write under, so full is turned off.
  full = full && !db_kind.empty();
  auto put = [&](std::string_view suffix, double value) {
    std::string name;
    name.reserve(prefix.size() + suffix.size());
    name.append(prefix).append(suffix);
    points.Set(std::move(name), value, telemetry::kCounter);
  };
  // Throughput, time and p99 are written only when an execution was counted; the counts and errors
  // below are written regardless.
  if (f.Count > 0) {
    put(".tput", static_cast<double>(f.Count));
    // Dividing by 1000 truncates, so a count of 2,500 gives 2; the lock time is left out when it
    // is zero.
    if (f.LockTime.count() != 0) put(".lock_time_us", static_cast<double>(f.LockTime.count() / 1000));
    put(".time_us", static_cast<double>(f.Duration.count() / 1000));
    if (const double q = f.Quantiles.Query(0.99); q != 0) put(".p99_latency_us", q / 1000);
  }
  if (f.Warnings != 0) put(".warnings.tput", static_cast<double>(f.Warnings));
  if (f.AffectedRows != 0) put(".affected_rows.tput", static_cast<double>(f.AffectedRows));
  if (f.ExaminedRows != 0) put(".rows_examined.tput", static_cast<double>(f.ExaminedRows));
  if (f.SentRows != 0) put(".rows_sent.tput", static_cast<double>(f.SentRows));
  if (f.NoIndexFlag != 0) put(".no_index.tput", static_cast<double>(f.NoIndexFlag));
  if (f.NoGoodIndexFlag != 0) put(".no_good_index.tput", static_cast<double>(f.NoGoodIndexFlag));
  if (f.SlowFlag != 0) put(".slow.tput", static_cast<double>(f.SlowFlag));
  if (f.TotalErrors != 0) {
    put(".errors.tput", static_cast<double>(f.TotalErrors));
    // With prefix "q", kind "mysql" and 3 errors, this writes q.errors.tput and
    // q.errors.mysql.tput, both 3.
    if (full) put(".errors." + db_kind + ".tput", static_cast<double>(f.TotalErrors));
  }
  for (const errorStat& e : f.Errors) {
    put(".errors." + e.code + ".tput", e.count);
    if (full) put(".errors." + db_kind + "." + e.code + ".tput", e.count);
  }
  // Resetting after writing starts the next period from zero.
  f.Reset();
}

}  // namespace tw::dbagent
