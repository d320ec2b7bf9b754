/*
 * Reads the shared credentials and config files, parses their INI text into sections of settings,
 * and merges the sections that belong to one profile. LoadProfile resolves both paths and reads
 * each file whole, using empty text when it cannot. It hands both texts to ProfileFromTexts, which
 * parses each with ParseIni and overlays the matching sections in a fixed order.
 */
#include "config/ssm/shared_files.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace tw::config::ssm {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string HomeDir(const Env& env) {
  if (auto home = env("HOME")) return *home;
  // Without HOME, the password entry of the current user supplies the home directory. The result
  // is empty when neither exists, and then FilePath gives up on the default paths.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
}

std::string FilePath(const Env& env, std::string_view var, std::string_view leaf) {
  if (auto p = env(var)) {
    // Only a leading "~/" is expanded: "~/x" becomes the home directory plus "/x". Any other value
    // is used as it stands.
    if (p->size() >= 2 && (*p)[0] == '~' && (*p)[1] == '/') return HomeDir(env) + p->substr(1);
    return *p;
  }
  const std::string home = HomeDir(env);
  if (home.empty()) return {};
  return home + "/.aws/" + std::string(leaf);
}

}  // namespace

IniFile ParseIni(std::string_view text) {
  IniFile out;
  Section* current = nullptr;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Indentation is judged before trimming. An indented line inside a section is a nested setting
    // and is skipped, even when it looks like a header or a key.
    const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    line = Trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (indented && current != nullptr) continue;  // a nested setting
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) {
        // An unclosed header ends the current section, so later keys are dropped until a valid
        // header appears.
        current = nullptr;
        continue;
      }
      // operator[] returns an existing section, so a repeated header merges into it. Any text
      // after ']' is ignored.
      current = &out[std::string(Trim(line.substr(1, close - 1)))];
      continue;
    }
    if (current == nullptr) continue;
    // The line splits at the first '=' or ':', so "k=a=b" keeps "a=b" as the value. A line that
    // starts with a separator has no key and is skipped.
    const std::size_t eq = line.find_first_of("=:");
    if (eq == std::string_view::npos || eq == 0) continue;
    (*current)[Lower(Trim(line.substr(0, eq)))] = std::string(Trim(line.substr(eq + 1)));
  }
  return out;
}

Profile ProfileFromTexts(const std::string& name, std::string_view credentials_text,
                         std::string_view config_text) {
  Profile p;
  p.name = name;
  const IniFile config = ParseIni(config_text);
  auto merge = [&p](const IniFile& file, const std::string& section) {
    auto it = file.find(section);
    if (it == file.end()) return;
    p.found = true;
    for (const auto& [k, v] : it->second) p.settings[k] = v;
  };
  // The config file's bare "default" section counts only for the default profile. "profile NAME"
  // merges after it, and the credentials section merges last, each overwriting keys already set.
  if (name == "default") merge(config, "default");
  merge(config, "profile " + name);
  merge(ParseIni(credentials_text), name);  // last: wins over the config file
  return p;
}

Profile LoadProfile(const Env& env) {
  auto named = env("AWS_PROFILE");
  const std::string creds_path = FilePath(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials");
  const std::string config_path = FilePath(env, "AWS_CONFIG_FILE", "config");
  Profile p = ProfileFromTexts(named.value_or("default"),
                               creds_path.empty() ? std::string() : ReadWhole(creds_path),
                               config_path.empty() ? std::string() : ReadWhole(config_path));
  p.explicitly_named = named.has_value();
  return p;
}

}  // namespace tw::config::ssm
