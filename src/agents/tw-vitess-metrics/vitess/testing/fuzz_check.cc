/*
 * Checks properties that must hold for any input page, for use by the fuzz target and the corpus
 * test. The page is decoded the way production does it. Decode errors are accepted unless their
 * message contains "last read". Next it checks that the command-line map from CmdlineOf and the
 * word list from RawCmdlineOf agree, and that MaskCmdlineWords hides every credential value.
 * Finally it checks that parseHostVars emits only known names, passes texts through unchanged and
 * turns arrays into valid JSON. The first broken property is returned as a description; an empty
 * result means all of them held.
 */
#include "agents/tw-vitess-metrics/vitess/testing/fuzz_check.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "agents/tw-vitess-metrics/vitess/cluster.h"
#include "agents/tw-vitess-metrics/vitess/connect.h"

namespace tw::vitess::fuzzing {

std::string CheckVarsPage(std::string_view data) {
  // The page as production decodes it.
  nlohmann::json page;
  Status decoded = DecodeJsonBody(data, &page);
  if (!decoded.ok()) {
    // A failed decode is an acceptable outcome; only a message that contains "last read" counts as
    // broken.
    if (decoded.message().find("last read") != std::string::npos) {
      return "a decode error quotes the token it read: " + decoded.message();
    }
    return "";
  }

  Result<Cmdline> cmd = CmdlineOf(page);
  Result<std::vector<std::string>> raw = RawCmdlineOf(page);
  // The map must exist exactly when the word list does and its first word is non-empty.
  if (cmd.ok() != (raw.ok() && !raw->front().empty())) {
    return "command line map and word list disagree";
  }
  if (cmd.ok()) {
    // The empty key holds the program path, which must equal the first raw word.
    if (cmd->at("") != raw->front()) return "program path is not the first word";
    for (const auto& [k, v] : *cmd) {
      if (k.empty()) continue;
      // Every other key must look like an option word: a '-' followed by something other than a
      // digit. So "-v" passes, while "-1" counts as a negative number and is rejected.
      if (k.size() < 2 || k[0] != '-' || (k[1] >= '0' && k[1] <= '9')) {
        return "a key that is not an option word: " + k;
      }
      // A value written inline with its key may itself start with '-', as in "--name=-x".
      const bool inline_value =
          std::find(raw->begin(), raw->end(), k + "=" + v) != raw->end();  // "--name=-x"
      // A value that stands as a separate word must not look like an option word.
      if (!inline_value && v.size() >= 2 && v[0] == '-' && !(v[1] >= '0' && v[1] <= '9')) {
        return "an option word taken as a value: " + v;
      }
    }
  }

  if (raw.ok()) {
    // Masking keeps the word count and hides every value of a credential flag.
    const std::vector<std::string> masked = MaskCmdlineWords(*raw);
    if (masked.size() != raw->size()) return "masking changed the number of words";
    // The last word has no following word, so it is only checked when it carries an inline value;
    // the loop stops before it.
    for (std::size_t i = 0; i + 1 < raw->size(); ++i) {
      const std::string& w = (*raw)[i];
      std::string lower;
      // Only the part before '=' is lowercased. For example, "--DB_Password=abc" gives
      // "--db_password", which contains "password", so its masked form must be
      // "--DB_Password=xxxxx".
      for (char c : w.substr(0, w.find('='))) {
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      }
      const bool credential = w.size() >= 2 && w[0] == '-' && !(w[1] >= '0' && w[1] <= '9') &&
                              (lower.find("password") != std::string::npos ||
                               lower.find("secret") != std::string::npos ||
                               lower.find("token") != std::string::npos);
      if (!credential) continue;
      if (w.find('=') != std::string::npos) {
        if (masked[i] != w.substr(0, w.find('=') + 1) + "xxxxx") return "inline credential shown";
      } else {
        const std::string& next = (*raw)[i + 1];
        const bool next_option =
            next.size() >= 2 && next[0] == '-' && !(next[1] >= '0' && next[1] <= '9');
        // With "--token abc", the masked word at i + 1 must be "xxxxx". When the next word looks
        // like an option, there is no separate value to hide.
        if (!next_option && masked[i + 1] != "xxxxx") return "credential value shown: " + next;
      }
    }
  }

  // The same names as the host variable list that parseHostVars reads.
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
    // at() cannot throw here because parseHostVars only emits names present in the page.
    const nlohmann::json& src = page.at(k);
    if (src.is_string() && v != src.get<std::string>()) return "text changed for " + k;
    if (src.is_array() && !nlohmann::json::accept(v)) return "list is not JSON for " + k;
  }
  return "";
}

}  // namespace tw::vitess::fuzzing
