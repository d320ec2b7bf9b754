// The one-time set-up of execution plans: the programs beside the watched
// one, the VSchema read from the endpoint and rewritten into the form
// vtexplain accepts, and the table definitions of every master tablet
// collected through vtctl. Any failure leaves plans off for the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/tw-vitess-metrics/explain/explain.h"
#include "agents/tw-vitess-metrics/vitess/connect.h"
#include "core/errors/errors.h"

namespace tw::vitessexplain {

// vtexplain refuses larger schemas on its command line.
inline constexpr std::size_t kMaxSchemaBytes = 100000;

// Runs vtctl with the given words (topology arguments included).
using VtctlRunner = std::function<Result<std::string>(const std::vector<std::string>& args)>;

struct InitOptions {
  std::chrono::milliseconds limit = kProgramTimeLimit;
  // Replaces the vtctl runs (default: sendCmdToVTClient on the vtctl found
  // beside the watched program).
  VtctlRunner vtctl;
};

// Fills an ExplainSetup from the watched program's command line (in the
// variables page `vars`), its "/debug/vschema" page and vtctl's answers.
// Errors carry the texts the agent logs after "vtexplain failed init:".
Result<ExplainSetup> initExplain(vitess::vitessDB& client, const nlohmann::json& vars,
                                 const InitOptions& options = {});

// The keyspaces of the decoded "/debug/vschema" page, rewritten in place
// into what vtexplain reads, as JSON text. The page shows each vindex
// without its type and a lookup vindex without its parameters, and carries
// members vtexplain refuses; the type comes from the column vindexes that
// name the vindex, the parameters from the lookup's printed table, columns
// and target.
Result<std::string> parseVschema(nlohmann::json& page);

// The table definitions of every master (or primary) tablet, each followed
// by ";" and a line feed. `base` is vtctl's topology arguments. Stops
// asking once the text is longer than kMaxSchemaBytes: it could not be used.
Result<std::string> getDBSchema(const std::vector<std::string>& base, const VtctlRunner& vtctl);

}  // namespace tw::vitessexplain
