// Execution plans for query samples: which families are worth planning,
// the runs of Vitess's offline planner (vtexplain) and of the topology tool
// (vtctl), and the plan text a sample carries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/stats/sketch/sketch.h"
#include "core/sync/clock.h"

namespace tw::vitessexplain {

// Every run of vtexplain or vtctl is killed after this long.
inline constexpr std::chrono::milliseconds kProgramTimeLimit{3000};
// Output limits: a plan is uploaded with its sample, a schema answer holds
// every table's columns.
inline constexpr std::size_t kMaxPlanOutput = 4 << 20;
inline constexpr std::size_t kMaxVtctlOutput = 32 << 20;

// What set-up collected: the programs beside the watched one, the VSchema
// in the form vtexplain reads, vtctl's topology arguments and the schema of
// every master tablet.
struct ExplainSetup {
  std::string vtexplain;
  std::string vtctl;
  std::vector<std::string> vtctl_args;
  std::string vschema;
  std::string schema;
};

inline constexpr char kBlacklisted[] = "blacklisted database or query";
inline constexpr char kNullDatabase[] = "null_database";
inline constexpr char kUnknownDatabase[] = "unknown_database";

// Runs `vtctl` with `args` (each one argument word) within `limit`;
// returns its standard output, or "Error executing vtctl: <error> : <its
// standard error>".
Result<std::string> sendCmdToVTClient(const std::string& vtctl,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit = kProgramTimeLimit);

// Runs vtexplain for one sample at a time and remembers, per family and
// database, when planning last failed: such a family is not tried again for
// an hour. Used by the explain worker alone.
class Planner {
 public:
  // `failed` is the failed-plans sketch; `clock` gives the current second.
  Planner(ExplainSetup setup, sketch::LastSeen32 failed, sync::Clock& clock,
          std::chrono::milliseconds limit = kProgramTimeLimit)
      : setup_(std::move(setup)), failed_(std::move(failed)), clock_(clock), limit_(limit) {}

  // vtexplain's output for `sql` (passed as one argument, never
  // interpreted), or its error; kBlacklisted while the family failed within
  // the last hour in `db`.
  Result<std::string> explainQuery(std::uint64_t id, const std::string& sql, const std::string& db);

  const ExplainSetup& setup() const { return setup_; }

 private:
  ExplainSetup setup_;
  sketch::LastSeen32 failed_;
  sync::Clock& clock_;
  std::chrono::milliseconds limit_;
};

// Which query families can be planned: data changes, selects that read a
// table, inserts that select. The verdict is taken once per family and
// remembered. Used by the sample handler alone.
class Fitness {
 public:
  static Result<Fitness> New(std::uint64_t slots);
  // Whether the family `id` of `text` is fit for planning; id 0 never is.
  bool canExplain(std::string_view text, std::uint64_t id);

 private:
  Fitness(sketch::Set yes, sketch::Set no) : explainable_(std::move(yes)), not_(std::move(no)) {}
  sketch::Set explainable_;
  sketch::Set not_;
};

// The plan a sample carries: vtexplain's JSON list wrapped as
// {"ExplainType":"vitess/json/1","query_block":<list>}, or the error
// "json.Unmarshal() error: ..." when the output is not a JSON list, or
// "json.Marshal() error: ..." when it cannot be written back.
Result<std::string> WrapPlan(std::string_view output);

}  // namespace tw::vitessexplain
