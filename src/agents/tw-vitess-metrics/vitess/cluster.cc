#include "agents/tw-vitess-metrics/vitess/cluster.h"

#include <fmt/format.h>

#include <cctype>

#include "core/ident/ident.h"
#include "core/text/text.h"
#include "xnet/url/url.h"
#include "log/log.h"

namespace tw::vitess {
namespace {

// At least two characters, a dash, and no digit after it ("-5" is a value).
bool IsOptionWord(std::string_view w) {
  return w.size() >= 2 && w[0] == '-' && !(w[1] >= '0' && w[1] <= '9');
}

// The word list as Go's %#v shows a []string.
std::string GoSliceText(const std::vector<std::string>& words) {
  std::string out = "[]string{";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::Quote(words[i]);
  }
  return out + "}";
}

std::string GoMapText(const Cmdline& m) {
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += text::Quote(k) + ":" + text::Quote(v);
  }
  return out + "}";
}

constexpr std::string_view kMasked = "xxxxx";

// Whether an option word names a credential; the name is what follows the
// dashes, up to any '='.
bool SensitiveOption(std::string_view word) {
  std::string name;
  for (char c : word.substr(0, word.find('='))) {
    name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  for (std::string_view needle : {"password", "secret", "token"}) {
    if (name.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string MaskValue(std::string_view value) {
  if (value.find("://") != std::string_view::npos) return xnet::url::RedactURL(value);
  return std::string(value);
}

// A flag's name in one spelling: no leading dashes, '_' for '-'. Vitess
// accepted "-x_y" up to v14, "--x_y" from v15 and registers "--x-y" from
// v23 while still reading the other spellings.
std::string FlagName(std::string_view word) {
  std::size_t dashes = 0;
  while (dashes < 2 && dashes < word.size() && word[dashes] == '-') ++dashes;
  std::string name(word.substr(dashes));
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

}  // namespace

std::string_view JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    default:
      return "float64";
  }
}

Result<bool> isTablet(vitessDB& db, nlohmann::json& page) {
  page = nlohmann::json();
  Status st = db.JsonRequest("/debug/vars", &page);
  if (!st.ok()) return st;
  Result<Cmdline> cmd = CmdlineOf(page);
  if (!cmd.ok()) return cmd.status();
  const std::string& program = (*cmd)[""];
  if (program.find("vttablet") != std::string::npos) return true;
  if (program.find("vtgate") != std::string::npos) return false;
  return Status::Error(fmt::format("cannot tell vtgate/vttablet, cmdline={}", text::Quote(program)),
                       ErrorKind::kInvalid);
}

Result<std::vector<std::string>> RawCmdlineOf(const nlohmann::json& vars) {
  const nlohmann::json* v = nullptr;
  if (vars.is_object()) {
    auto it = vars.find("cmdline");
    if (it != vars.end()) v = &*it;
  }
  if (v == nullptr || v->is_null()) {
    return Status::Error("getRawCmdline: no cmdline", ErrorKind::kNotFound);
  }
  if (!v->is_array() || v->empty()) {
    return Status::Error("getRawCmdline: invalid or blank cmdline", ErrorKind::kInvalid);
  }
  std::vector<std::string> words;
  words.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) {
      return Status::Error(fmt::format("getRawCmdline: invalid component type {}", JsonTypeName(e)),
                           ErrorKind::kInvalid);
    }
    words.push_back(e.get<std::string>());
  }
  return words;
}

Result<Cmdline> CmdlineOf(const nlohmann::json& vars) {
  Result<std::vector<std::string>> words = RawCmdlineOf(vars);
  if (!words.ok()) return words.status();
  const std::vector<std::string>& w = *words;
  Cmdline m;
  m[""] = w[0];
  if (w[0].empty()) return Status::Error("getCmdline: blank processname", ErrorKind::kInvalid);
  std::string pending;
  for (std::size_t i = 1; i < w.size(); ++i) {
    const bool option = IsOptionWord(w[i]);
    if (!pending.empty()) m[pending] = option ? std::string() : w[i];
    if (option) {
      // "--name=value" carries its value and takes no further word.
      if (const std::size_t eq = w[i].find('=');
          eq != std::string::npos && IsOptionWord(std::string_view(w[i]).substr(0, eq))) {
        m[w[i].substr(0, eq)] = w[i].substr(eq + 1);
        pending.clear();
      } else {
        pending = w[i];
      }
    } else if (!pending.empty()) {
      pending.clear();
    } else if (log::Level() >= log::DEBUG) {
      log::Debugf("orphan cmdline value {} in {}", text::Quote(MaskValue(w[i])),
                  GoSliceText(MaskCmdlineWords(w)));
    }
  }
  if (!pending.empty()) m[pending] = "";
  return m;
}

std::vector<std::string> MaskCmdlineWords(std::vector<std::string> words) {
  bool mask_next = false;
  for (std::string& w : words) {
    const bool option = IsOptionWord(w);
    if (mask_next && !option) {
      w = std::string(kMasked);
      mask_next = false;
      continue;
    }
    mask_next = false;
    if (option && SensitiveOption(w)) {
      if (std::size_t eq = w.find('='); eq != std::string::npos) {
        w = w.substr(0, eq + 1) + std::string(kMasked);
      } else {
        mask_next = true;
      }
      continue;
    }
    w = MaskValue(w);
  }
  return words;
}

Cmdline MaskCmdline(const Cmdline& cmd) {
  Cmdline out;
  for (const auto& [k, v] : cmd) {
    if (!k.empty() && SensitiveOption(k)) {
      std::string key = k;
      if (std::size_t eq = key.find('='); eq != std::string::npos) {
        key = key.substr(0, eq + 1) + std::string(kMasked);
      }
      out[key] = v.empty() ? std::string() : std::string(kMasked);
    } else {
      out[MaskValue(k)] = MaskValue(v);
    }
  }
  return out;
}

Result<FlagWord> FindFlag(const Cmdline& cmd, std::string_view name) {
  const std::string want = FlagName(name);
  bool found = false;
  FlagWord match;
  for (const auto& [word, value] : cmd) {
    if (word.empty() || FlagName(word) != want) continue;
    // Two spellings of one flag: the map has lost their order, so a value
    // that is not empty wins, then the word that sorts last.
    if (!found || !value.empty() || match.value.empty()) match = FlagWord{word, value};
    found = true;
  }
  if (!found) {
    return Status::Error(fmt::format("{} not found in cmdline", name), ErrorKind::kNotFound);
  }
  return match;
}

Result<std::string> getCmdVariable(const Cmdline& cmd, std::string_view name) {
  Result<FlagWord> f = FindFlag(cmd, name);
  if (!f.ok()) return f.status();
  return std::move(f->value);
}

void registerCluster(const ClusterServices& svc, const nlohmann::json& page) {
  Result<Cmdline> cmd = CmdlineOf(page);
  if (!cmd.ok()) {
    log::Warn("registerCluster:", cmd.status());
    return;
  }
  auto value = [&](std::string_view name) {
    Result<std::string> v = getCmdVariable(*cmd, name);
    return v.ok() ? *v : std::string();
  };
  const std::string impl = value("topo_implementation");
  const std::string addr = value("topo_global_server_address");
  const std::string root = value("topo_global_root");
  if (impl.empty() || addr.empty() || root.empty()) {
    log::Warnf("registerCluster: cmdline incomplete; cmdline = {}", GoMapText(MaskCmdline(*cmd)));
    return;
  }
  const std::string key = impl + "," + addr + "," + root;
  const std::string id = text::Hex016(ident::IDFromString(key));
  const std::string shown = MaskValue(key);  // the topology address may carry a password
  Result<std::int64_t> n = svc.SetCluster(svc.host_id, id);
  if (!n.ok()) {
    log::Warnf("registerCluster: SetCluster({})({}) failed: {}", text::Quote(id), shown,
               n.status().message());
  } else if (*n != 0) {
    log::Printf("running on cluster {} ({}) with id {}", text::Quote(id), shown, *n);
  } else {
    log::Printf("running standalone, cluster is {} ({})", text::Quote(id), shown);
  }
}

std::string sendClusterRole(const ClusterServices& svc, bool tablet, const nlohmann::json& page) {
  std::string role = "vtgate";
  std::string state;
  if (tablet) {
    role = "vttablet";
    if (page.is_object()) {
      auto it = page.find("TabletType");
      if (it != page.end() && it->is_string()) state = it->get<std::string>();
    }
    for (char& c : state) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Vitess renamed the type at v12; the service's host views know the
    // older word, so an upgraded primary keeps the state it always had.
    if (state == "primary") state = "master";
  }
  log::Printf("sending cluster role {} with state {}", text::Quote(role), text::Quote(state));
  Status st = svc.PutConfig(svc.host_id, {{"role", role}, {"replica-state", state}});
  if (!st.ok()) {
    log::Warn("error updating cluster state:", st);
    return "unknown";
  }
  return role + "," + state;
}

}  // namespace tw::vitess
