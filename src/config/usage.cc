// Usage text, JSON usage and the JSON form of a Config.
#include <fmt/format.h>

#include "config/config.h"

namespace tw::config {

// Builds two sections. The first lists each option with its quoted default and usage text in a
// 30-column layout; the second is a table of current values. Init runs first so that the built-in
// options are present. Hidden options are skipped unless show_hidden is set.
std::string Config::UsageText(bool show_hidden) {
  Init();
  std::string out = name + " is " + synopsis + "\n\n";
  for (const auto& [opt, f] : flags_.flags()) {
    if (!show_hidden && IsHidden(opt)) continue;
    std::string s = "  -" + opt + "=" + Quote(f.default_text);
    // A name-and-default part of up to 30 characters is padded to exactly 30, so with the
    // separating space the usage starts at column 31. At 31 characters or more, the usage moves to
    // the next line after 30 spaces.
    if (s.size() < 31) {
      s.append(30 - std::min<std::size_t>(s.size(), 30), ' ');
    } else {
      s += "\n" + std::string(30, ' ');
    }
    out += s + " " + f.usage + "\n";
  }
  out += "\n";
  // The header width matches the rows: two spaces, a dash, a name padded to 27 and one space make
  // 31 columns.
  out += fmt::format("{:<31}{}\n", "  Flag", "Current value");
  out += std::string(44, '-') + "\n";
  for (const auto& [opt, f] : flags_.flags()) {
    if (!show_hidden && IsHidden(opt)) continue;
    // Sensitive options show a placeholder, so a secret given on the command line never reaches
    // the usage output.
    std::string current = IsSensitive(opt) ? "<sensitive>" : f.value->String();
    out += fmt::format("  -{:<27} {}\n", opt, Quote(current));
  }
  return out;
}

void Config::Usage(bool show_hidden) { Print(UsageText(show_hidden)); }

namespace {

// Builds compact JSON in out. Member writes one key/value pair and puts a comma in front unless
// comma is false, which the first member of each object passes.
struct JsonDoc {
  std::string out;
  bool escape_html;
  void Str(std::string_view s) { AppendJSONString(out, s, escape_html); }
  void Member(std::string_view key, std::string_view value, bool comma = true) {
    if (comma) out.push_back(',');
    Str(key);
    out.push_back(':');
    Str(value);
  }
};

}  // namespace

namespace {
// Writes name, version, the synopsis only when it is non-empty, buildVersion, then one object per
// option. The scope field appears only when hidden options are shown, and then it marks each
// option as hidden or public.
std::string RenderUsageDocument(const std::string& name, const std::string& version,
                                const std::string& synopsis, const std::string& build_version,
                                const FlagSet& flags, const Config& cfg, bool show_hidden,
                                bool escape_html) {
  JsonDoc d{"{", escape_html};
  d.Member("name", name, false);
  d.Member("version", version);
  if (!synopsis.empty()) d.Member("synopsis", synopsis);
  d.Member("buildVersion", build_version);
  d.out += ",\"options\":[";
  bool first = true;
  for (const auto& [opt, f] : flags.flags()) {
    bool hidden = cfg.IsHidden(opt);
    if (!show_hidden && hidden) continue;
    if (!first) d.out.push_back(',');
    first = false;
    d.out.push_back('{');
    d.Member("name", opt, false);
    d.Member("description", f.usage);
    d.Member("default", f.default_text);
    if (show_hidden) d.Member("scope", hidden ? "hidden" : "public");
    d.out.push_back('}');
  }
  d.out += "]}";
  return d.out;
}
}  // namespace

// The usage form never escapes HTML characters and gets a trailing newline, which IndentJSON
// keeps. ToJSON below includes hidden options with their scope, escapes <, > and &, and adds no
// newline.
std::string Config::UsageJSON(bool show_hidden, bool indent) {
  Init();
  std::string doc = RenderUsageDocument(name, version.String(), synopsis, build_version, flags_,
                                        *this, show_hidden, false) +
                    "\n";
  return indent ? IndentJSON(doc) : doc;
}

std::string Config::ToJSON() {
  Init();
  return RenderUsageDocument(name, version.String(), synopsis, build_version, flags_, *this, true,
                             true);
}

}  // namespace tw::config
