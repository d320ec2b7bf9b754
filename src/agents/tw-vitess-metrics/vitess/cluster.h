// What the agent learns from the variables page right after connecting:
// which program it watches (vtgate or vttablet), that program's command
// line, the cluster it belongs to, and a few descriptive variables.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agents/tw-vitess-metrics/vitess/connect.h"
#include "core/errors/errors.h"

namespace tw::vitess {

// Option word (dashes included) -> the word after it, or empty; a word
// "--name=value" gives "--name" -> "value". The key "" holds the program
// path.
using Cmdline = std::map<std::string, std::string>;

// Fetches "/debug/vars" into `page` (whatever the outcome) and tells a
// vttablet (true) from a vtgate (false) by the program path; "vttablet" is
// looked for first. The caller keeps the page for the registration, the
// role report and the variables report.
Result<bool> isTablet(vitessDB& db, nlohmann::json& page);

// The page's "cmdline" as texts, and parsed into a map.
Result<std::vector<std::string>> RawCmdlineOf(const nlohmann::json& vars);
Result<Cmdline> CmdlineOf(const nlohmann::json& vars);

// The command line made fit for logs and reports: the value of every flag
// whose name contains "password", "secret" or "token" (as "-flag value" or
// "-flag=value") becomes "xxxxx", and passwords in addresses are masked.
std::vector<std::string> MaskCmdlineWords(std::vector<std::string> words);
Cmdline MaskCmdline(const Cmdline& cmd);

// A flag as the command line spells it, and its value.
struct FlagWord {
  std::string word;  // dashes included, "=value" left out
  std::string value;
};

// The flag `name` in any spelling Vitess reads: one or two leading dashes,
// '-' or '_' between words ("topo_global_root" finds "-topo_global_root",
// "--topo_global_root" and "--topo-global-root"); an error when absent.
Result<FlagWord> FindFlag(const Cmdline& cmd, std::string_view name);
// The value of the flag `name` (see FindFlag).
Result<std::string> getCmdVariable(const Cmdline& cmd, std::string_view name);

// The API operations registration and role report use (Hosts service).
struct ClusterServices {
  std::uint64_t host_id = 0;
  // SetCluster(host id, cluster id text): the cluster's number, 0 when the
  // host runs standalone.
  std::function<Result<std::int64_t>(std::uint64_t host, const std::string& cluster)> SetCluster;
  // PutConfig(host id, map).
  std::function<Status(std::uint64_t host, const std::map<std::string, std::string>& config)>
      PutConfig;
};

// Registers the host with the cluster named by the topology options of the
// command line on the variables `page`. Failures are logged, never returned.
void registerCluster(const ClusterServices& svc, const nlohmann::json& page);

// Reports the host's role ("vtgate", or "vttablet" with the lower-cased
// tablet type); returns "role,state", or "unknown" when the report failed.
std::string sendClusterRole(const ClusterServices& svc, bool tablet, const nlohmann::json& page);

// The descriptive variables of the page as texts, for the variables report.
std::map<std::string, std::string> parseHostVars(const nlohmann::json& vars);
// Whether `name` is one of the host variables parseHostVars reports.
bool IsHostVarName(std::string_view name);
// Drops every member of the page but the host variables: what the variables
// report keeps for the life of the process, of a page that may weigh
// megabytes.
void KeepHostVars(nlohmann::json& page);

// The type name of a decoded JSON value as the agent's messages print it.
std::string_view JsonTypeName(const nlohmann::json& v);

}  // namespace tw::vitess
