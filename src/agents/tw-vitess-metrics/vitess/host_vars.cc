/*
 * Picks a fixed set of host variables out of a decoded variables page and turns each into text.
 * KeepHostVars prunes a page down to those names, and parseHostVars renders the ones present:
 * numbers through FormatFloat, strings as they are, and arrays re-encoded as JSON by WriteJson.
 * The cmdline array goes through MaskedCmdline first, so credential values are masked before they
 * become text. Any other value type is logged and left out of the result.
 */
#include <fmt/format.h>

#include <array>

#include "agents/tw-vitess-metrics/vitess/cluster.h"
#include "core/json/writer.h"
#include "core/text/text.h"
#include "log/log.h"

namespace tw::vitess {
namespace {

// IsHostVarName scans this list linearly. CheckVarsPage keeps its own copy of these names and
// rejects any other, so a name added here must be added there too.
constexpr std::array<std::string_view, 19> kHostVarNames = {
    "BufferSize",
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
    "cmdline",
};

// Writes a decoded value the way the standard encoder of the service's
// peers does (object members in key order).
void WriteJson(json::Writer& w, const nlohmann::json& v) {
  // Numbers of every kind fall to the default case and are written as doubles through Float.
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      w.Null();
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) WriteJson(w, e);
      w.EndArray();
      break;
    case nlohmann::json::value_t::object:
      w.BeginObject();
      // The key order comes from the object's own storage: by default nlohmann::json keeps object
      // members in a std::map, so items() visits them sorted.
      for (const auto& [k, e] : v.items()) {
        w.Key(k);
        WriteJson(w, e);
      }
      w.EndObject();
      break;
    default:
      w.Float(v.get<double>());
      break;
  }
}

// The command line as sent: credentials in flag values masked. Elements that
// are not texts stay where they are.
nlohmann::json MaskedCmdline(const nlohmann::json& v) {
  // Only the string elements are masked, as one word list, and are then written back in their
  // original order into a copy. For example, ["prog", 5, "--password", "x"] gives the words prog,
  // --password, x, and the 5 stays at index 1. This relies on MaskCmdlineWords returning as many
  // words as it was given.
  std::vector<std::string> words;
  for (const auto& e : v) {
    if (e.is_string()) words.push_back(e.get<std::string>());
  }
  words = MaskCmdlineWords(std::move(words));
  nlohmann::json out = v;
  std::size_t next = 0;
  for (auto& e : out) {
    if (e.is_string()) e = words[next++];
  }
  return out;
}

}  // namespace

bool IsHostVarName(std::string_view name) {
  for (std::string_view n : kHostVarNames) {
    if (n == name) return true;
  }
  return false;
}

// A page that is not an object is left untouched. erase returns the iterator to the following
// member, so the loop advances only when a member is kept.
void KeepHostVars(nlohmann::json& page) {
  if (!page.is_object()) return;
  for (auto it = page.begin(); it != page.end();) {
    it = IsHostVarName(it.key()) ? std::next(it) : page.erase(it);
  }
}

std::map<std::string, std::string> parseHostVars(const nlohmann::json& vars) {
  std::map<std::string, std::string> out;
  if (!vars.is_object()) return out;
  // The loop goes over the known names, not over the page, so extra members cost nothing and
  // absent names are simply skipped.
  for (std::string_view name : kHostVarNames) {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) continue;
    const nlohmann::json& v = *it;
    if (v.is_number()) {
      out.emplace(name, text::FormatFloat(v.get<double>()));
    } else if (v.is_string()) {
      out.emplace(name, v.get<std::string>());
    } else if (v.is_array()) {
      json::Writer w;
      WriteJson(w, name == "cmdline" ? MaskedCmdline(v) : v);
      // If Take fails, the variable is dropped without a log line.
      if (Result<std::string> text = std::move(w).Take(); text.ok()) out.emplace(name, *text);
    } else {
      log::Warnf("unknown type for host var {}: {}", text::Quote(name), JsonTypeName(v));
    }
  }
  return out;
}

}  // namespace tw::vitess
