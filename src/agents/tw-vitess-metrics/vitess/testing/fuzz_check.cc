#include "agents/tw-vitess-metrics/vitess/testing/fuzz_check.h"

#include <nlohmann/json.hpp>
#include <set>

#include "agents/tw-vitess-metrics/vitess/cluster.h"

namespace tw::vitess::fuzzing {

std::string CheckVarsPage(std::string_view data) {
  nlohmann::json page = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (page.is_discarded()) return "";

  Result<Cmdline> cmd = CmdlineOf(page);
  Result<std::vector<std::string>> raw = RawCmdlineOf(page);
  if (cmd.ok() != (raw.ok() && !raw->front().empty())) {
    return "command line map and word list disagree";
  }
  if (cmd.ok()) {
    if (cmd->at("") != raw->front()) return "program path is not the first word";
    for (const auto& [k, v] : *cmd) {
      if (k.empty()) continue;
      if (k.size() < 2 || k[0] != '-' || (k[1] >= '0' && k[1] <= '9')) {
        return "a key that is not an option word: " + k;
      }
      if (v.size() >= 2 && v[0] == '-' && !(v[1] >= '0' && v[1] <= '9')) {
        return "an option word taken as a value: " + v;
      }
    }
  }

  static const std::set<std::string> kNames = {"BufferSize",
                                               "BuildGitBranch",
                                               "BuildGitRev",
                                               "BuildHost",
                                               "BuildNumber",
                                               "BuildTimestamp",
                                               "BuildUser",
                                               "GoArch",
                                               "GoOS",
                                               "GoVersion",
                                               "GrpcVersion",
                                               "MaxFds",
                                               "MaxResultSize",
                                               "QueryPlanCacheCapacity",
                                               "SchemaReloadTime",
                                               "StreamBufferSize",
                                               "TabletShard",
                                               "TabletType",
                                               "cmdline"};
  for (const auto& [k, v] : parseHostVars(page)) {
    if (kNames.count(k) == 0) return "unexpected host variable " + k;
    const nlohmann::json& src = page.at(k);
    if (src.is_string() && v != src.get<std::string>()) return "text changed for " + k;
    if (src.is_array() && !nlohmann::json::accept(v)) return "list is not JSON for " + k;
  }
  return "";
}

}  // namespace tw::vitess::fuzzing
