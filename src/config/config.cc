/*
 * Fills a program's bound option variables from layered sources and records which source set each
 * option. ParseWith first runs CollectBundleHits, a trial pass that notes which bundle expansions
 * each source selects, then applies the sources highest first. Each source goes through
 * SetMultiple or ReadFile, which skip options already set, so the first source to set an option
 * wins. sources_ feeds CurrentConfig. Version and help requests print and call Exit at fixed
 * points in that sequence.
 */
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "config/ssm/client.h"
#include "core/json/decode_error.h"
#include "core/os/exit.h"

extern char** environ;

namespace tw::config {

namespace {

constexpr std::string_view kCmdline = "cmdline";
constexpr std::string_view kArgs = "args";
constexpr std::string_view kEnviron = "environ";
constexpr std::string_view kCfgfile = "cfgfile";
constexpr std::string_view kAwsps = "awsps";

// Empty pieces are dropped: "a,,b," gives a and b. Running while start <= size reads the piece
// after the last separator; an empty input gives nothing.
std::vector<std::string> SplitNonEmpty(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Lower-cases the first letter so the text reads as the tail of "open path: ...".
std::string OsError(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The text a file member's value is given to the option as. Numbers take
// the float text form, so whole numbers of a million or more arrive in
// exponent form (1e+06) and integer options refuse them.
std::string RenderMember(const nlohmann::json& v) {
  // Arrays render as "[a b]" and objects as "map[k:v ...]", space-separated and recursive; nulls
  // and other types render as "<nil>".
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return FormatFloat(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(' ');
        out += RenderMember(e);
        first = false;
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(' ');
        out += k + ":" + RenderMember(e);
        first = false;
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

}  // namespace

Config::Config() : parameter_store_factory(&ssm::NewDefaultClient) {}

// The guard makes repeated calls harmless; Add, AddBundle and ParseWith all call it. "help" and
// "h" share help_.
void Config::Init() {
  if (initialised_) return;
  initialised_ = true;
  AddOwned(std::make_unique<StringValue>(&config_file), "config-file",
           "Read configuration from this array of files");
  AddOwned(std::make_unique<StringValue>(&parameter_store_prefix), "parameter-store-prefix",
           "Parameter store prefixes comma separated");
  AddOwned(std::make_unique<BoolValue>(&show_version_), "version", "Show version and exit");
  AddOwned(std::make_unique<BoolValue>(&show_build_version_), "build-version",
           "Show build version and exit");
  AddOwned(std::make_unique<BoolValue>(&help_), "help", "Show this usage message");
  AddOwned(std::make_unique<BoolValue>(&help_), "h", "Show this usage message");
  AddOwned(std::make_unique<BoolValue>(&help_json_), "help-json", "Show this usage message as JSON");
  hidden_.push_back("h");
  hidden_.push_back("build-version");
}

// The flag set takes ownership of the Value and keeps the raw pointer for access.
void Config::AddOwned(std::unique_ptr<Value> v, std::string opt, std::string usage) {
  Value* raw = v.get();
  flags_.Var(raw, std::move(v), std::move(opt), std::move(usage));
}

void Config::Unsupported(const std::string& opt) {
  throw Failure(fmt::format("variable type not supported for option {}", opt));
}

void Config::Hide(std::initializer_list<std::string_view> names) {
  for (auto n : names) hidden_.emplace_back(n);
}

void Config::MarkSensitive(std::initializer_list<std::string_view> names) {
  for (auto n : names) sensitive_.emplace(n);
}

bool Config::IsHidden(std::string_view opt) const {
  for (const auto& h : hidden_) {
    if (h == opt) return true;
  }
  return false;
}

// The Bundle is owned by bundle_storage_, so the flag set gets no owner; bundle_options_ lets the
// bundle passes find it by option name.
void Config::AddBundle(std::string opt, std::string usage, Bundle::Table table) {
  Init();
  auto b = std::make_unique<Bundle>(std::move(table));
  Bundle* raw = b.get();
  bundle_storage_.push_back(std::move(b));
  bundle_options_[opt] = raw;
  flags_.Var(raw, nullptr, std::move(opt), std::move(usage));
}

Status Config::ParseProcessArgs(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // argv[0] is the program name and is skipped.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseWith(args, std::string(kCmdline));
}

Status Config::Parse(const std::vector<std::string>& args) {
  return ParseWith(args, std::string(kArgs));
}

Status Config::ParseWith(const std::vector<std::string>& args, const std::string& source) {
  Init();
  // Clearing the per-parse records keeps a repeated parse from reusing the previous run's
  // expansions and sources.
  bundles_.clear();
  sources_.clear();
  // Environment entries split at the first '=', so a prefix containing one could never match.
  if (env_prefix.find('=') != std::string::npos) {
    return Status::Error("invalid character in environment prefix: '='", ErrorKind::kInvalid);
  }
  if (Status st = CollectBundleHits(args, source); !st.ok()) return st;

  if (!parameter_store_prefix.empty()) {
    store_ = parameter_store_factory ? parameter_store_factory() : nullptr;
    if (!store_) return Status::Error("Failed to create ssm client");
  }

  // Only the key matching `source` was filled by the trial; the other yields an empty map. These
  // expansions go in before the command line is parsed, so the command line can still give those
  // options its own value.
  for (std::string_view s : {kCmdline, kArgs}) {
    if (Status st = SetMultiple(std::string(s), bundles_[std::string(s)]); !st.ok()) return st;
  }

  // An option counts as newly given when the command line changes its text:
  // an empty value, or the value a bundle already gave it, records nothing.
  std::map<std::string, std::string> before;
  for (const auto& [n, f] : flags_.flags()) before[n] = flags_.IsSet(n) ? f.value->String() : "";
  if (Status st = flags_.Parse(args); !st.ok()) return st;
  for (const auto& [n, f] : flags_.flags()) {
    if (flags_.IsSet(n) && f.value->String() != before[n]) sources_[n] = source;
  }

  // Version requests are handled before the environment, files and parameter store are read.
  if (show_version_) {
    Print(name + " version " + version.String() + "\n");
    Exit(0);
    return Status::Ok();
  }
  if (show_build_version_) {
    Print(build_version + "\n");
    Exit(0);
    return Status::Ok();
  }

  (void)SetMultiple(std::string(kEnviron), Normalize(EnvironmentEntries()));
  if (Status st = SetMultiple(std::string(kEnviron), bundles_[std::string(kEnviron)]); !st.ok()) {
    return st;
  }

  if (!config_file.empty()) {
    if (Status st = ReadFiles(); !st.ok()) return st;
  }
  if (Status st = SetMultiple(std::string(kCfgfile), bundles_[std::string(kCfgfile)]); !st.ok()) {
    return st;
  }

  // The store exists only when a prefix was configured; its settings are applied without failing
  // on unknown names or bad values.
  if (store_) {
    auto params = ReadParameterStore();
    if (!params.ok()) return params.status();
    (void)SetMultiple(std::string(kAwsps), *params);
  }

  // Help is handled after every source has been applied.
  if (help_json_) {
    Print(UsageJSON(false, false));
    Exit(0);
  } else if (help_) {
    Print(UsageText(false));
    Exit(0);
  }
  return Status::Ok();
}

// A trial run over the command line, the environment and the files that only
// finds out which bundle values each source selects, so that their
// expansions can be placed right below that source. Set-marks, the file
// list and source records are rolled back; stored values stay.
Status Config::CollectBundleHits(const std::vector<std::string>& args, const std::string& source) {
  const std::set<std::string> saved_marks = flags_.marks();
  const std::string saved_files = config_file;
  const std::map<std::string, std::string> saved_sources = sources_;
  auto restore = [&] {
    flags_.set_marks(saved_marks);
    config_file = saved_files;
    sources_ = saved_sources;
  };

  // A command-line error ends the trial at once, after the rollback.
  Status st = flags_.Parse(args);
  // Comparing against the marks from before the trial counts only bundles set in this pass.
  // Resetting the marks afterwards keeps each source's hits separate.
  bundles_[source] = NewBundleExpansions(saved_marks);
  flags_.set_marks(saved_marks);
  if (!st.ok()) {
    restore();
    return st;
  }

  (void)SetMultiple(std::string(kEnviron), Normalize(EnvironmentEntries()));
  bundles_[std::string(kEnviron)] = NewBundleExpansions(saved_marks);
  flags_.set_marks(saved_marks);

  if (!config_file.empty()) {
    st = ReadFiles();
    bundles_[std::string(kCfgfile)] = NewBundleExpansions(saved_marks);
  }
  // The rollback also runs when a file fails, and that file status is returned.
  restore();
  return st;
}

Settings Config::NewBundleExpansions(const std::set<std::string>& marks_before) const {
  Settings out;
  for (const auto& [opt, bundle] : bundle_options_) {
    // Only bundles set now but unset before count. When two bundles expand the same option, the
    // later bundle name in map order wins via insert_or_assign.
    if (!flags_.IsSet(opt) || marks_before.count(opt) > 0) continue;
    for (auto& [k, v] : bundle->Expansion()) out.insert_or_assign(k, v);
  }
  return out;
}

// Failures don't stop the loop: the last one is returned, or the default Status when none
// occurred. Unknown names keep the flag set's status, and bad values are rewrapped as kInvalid.
Status Config::SetMultiple(const std::string& source, const Settings& settings) {
  Status last;
  for (const auto& [opt, text] : settings) {
    if (flags_.IsSet(opt)) continue;
    Status st = flags_.Set(opt, text);
    if (st.ok()) {
      sources_[opt] = source;
    } else if (st.is(ErrorKind::kNotFound)) {
      last = st;
    } else {
      last = Status::Error(
          fmt::format("invalid value {} for flag -{}: {}", Quote(text), opt, st.message()),
          ErrorKind::kInvalid);
    }
  }
  return last;
}

// Iterating the registered flags drops unknown names. An unselected bundle expands in place, while
// an already selected one is treated as a plain setting. Plain settings go in first, so a directly
// named option beats a bundle's value for it in the same call.
void Config::SetMultipleWithSource(const std::string& source, const Settings& settings) {
  Settings plain;
  Settings expansions;
  for (const auto& [opt, flag] : flags_.flags()) {
    auto it = settings.find(opt);
    if (it == settings.end()) continue;
    auto b = bundle_options_.find(opt);
    if (b != bundle_options_.end() && b->second->selected().empty()) {
      if (b->second->Set(it->second).ok()) {
        for (auto& [k, v] : b->second->Expansion()) expansions.insert_or_assign(k, v);
      }
      continue;
    }
    plain[opt] = it->second;
  }
  (void)SetMultiple(source, plain);
  (void)SetMultiple(source, expansions);
}

// With env_prefix "TW", "TW_LOG_TYPE=x" gives log-type -> x: underscores become dashes and letters
// are lower-cased. Entries without '=' are skipped.
Settings Config::Normalize(const std::vector<std::string>& entries) const {
  Settings out;
  const std::string prefix = env_prefix + "_";
  for (const std::string& e : entries) {
    if (e.compare(0, prefix.size(), prefix) != 0) continue;
    std::size_t eq = e.find('=');
    if (eq == std::string::npos || eq < prefix.size()) continue;
    std::string opt = e.substr(prefix.size(), eq - prefix.size());
    for (char& c : opt) {
      if (c == '_') c = '-';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out[opt] = e.substr(eq + 1);
  }
  return out;
}

std::vector<std::string> Config::EnvironmentEntries() const {
  // A set override replaces the process environment entirely, even when it is empty.
  if (environment) return *environment;
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// The first failing file stops the list, so later files are not read.
Status Config::ReadFiles() {
  for (const std::string& path : SplitNonEmpty(config_file, ',')) {
    if (Status st = ReadFile(path); !st.ok()) return st;
  }
  return Status::Ok();
}

Status Config::ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Files of the default list are optional; a list someone gave is not.
    if (!flags_.IsSet("config-file")) return Status::Ok();
    return Status::Error(fmt::format("open {}: {}", path, OsError(errno)), ErrorKind::kNotFound);
  }
  std::string text;
  char buf[8192];
  bool read_failed = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_failed = true;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (read_failed) return Status::Ok();  // a directory, for example

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(fmt::format("{}: {}", path, json::DecodeErrorText(e)), ErrorKind::kInvalid);
  }
  // A file holding just JSON null sets nothing.
  if (doc.is_null()) return Status::Ok();
  if (!doc.is_object()) {
    return Status::Error(
        fmt::format("{}: json: cannot unmarshal {} into an object of options", path, doc.type_name()),
        ErrorKind::kInvalid);
  }
  for (const auto& [opt, v] : doc.items()) {
    if (flags_.IsSet(opt)) continue;  // earlier sources and earlier files win
    std::string text_value = RenderMember(v);
    Status st = flags_.Set(opt, text_value);
    if (!st.ok() && !st.is(ErrorKind::kNotFound)) {
      return Status::Error(fmt::format("{}: invalid value {} for flag -{}: {}", path,
                                       Quote(text_value), opt, st.message()),
                           ErrorKind::kInvalid);
    }
    sources_[opt] = std::string(kCfgfile);
  }
  return Status::Ok();
}

// Pages read under one prefix at most. A real store answers at most ten
// parameters a page, so this is far beyond any agent's configuration.
constexpr std::size_t kMaxParameterPages = 100;

// Prefixes are read in list order; each gets a trailing '/', so "/tw/app" reads
// "/tw/app/log-level" as log-level. The first value for a key is kept.
Result<Settings> Config::ReadParameterStore() {
  Settings out;
  for (std::string prefix : SplitNonEmpty(parameter_store_prefix, ',')) {
    if (prefix.back() != '/') prefix.push_back('/');
    std::optional<std::string> token;
    std::set<std::string> seen;  // a token met before would walk the same pages again
    for (std::size_t pages = 0;; ++pages) {
      // The check comes before the request, so at most kMaxParameterPages pages are fetched per
      // prefix.
      if (pages == kMaxParameterPages) {
        return Status::Error(fmt::format("parameter store: more than {} pages under {}",
                                         kMaxParameterPages, Quote(prefix)),
                             ErrorKind::kInvalid);
      }
      auto page = store_->GetParametersByPath(prefix, false, true, token);
      if (!page.ok()) return page.status();
      // An ok result without a page is reported as an IO error.
      if (!page->has_value()) return Status::Error("unexpected EOF", ErrorKind::kIO);
      for (const Parameter& p : (*page)->parameters) {
        // Names no longer than the prefix cannot hold an option after it and are skipped.
        if (p.name.size() <= prefix.size()) continue;
        std::string key =
            p.name.compare(0, prefix.size(), prefix) == 0 ? p.name.substr(prefix.size()) : p.name;
        out.emplace(std::move(key), p.value);  // earlier prefixes and pages win
      }
      const auto& next = (*page)->next_token;
      // Paging stops at a missing or empty token or at one already seen.
      if (!next || next->empty() || !seen.insert(*next).second) break;
      token = next;
    }
  }
  return out;
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  // Every registered option is listed; the source stays empty when only the default applies.
  for (const auto& [opt, f] : flags_.flags()) {
    CurrentOption c;
    c.value = f.value->String();
    if (auto it = sources_.find(opt); it != sources_.end()) c.source = it->second;
    c.sensitive = IsSensitive(opt);
    out.emplace(opt, std::move(c));
  }
  return out;
}

void Config::Print(std::string_view text) {
  if (write_stdout) {
    write_stdout(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushing makes help and version output appear before Exit ends the process.
  std::fflush(stdout);
}

void Config::Exit(int code) {
  if (exit) {
    exit(code);
    // A replaced hook may return, so callers continue after Exit; ParseWith returns right after
    // it.
    return;
  }
  tw::os::ExitProcess(code);
}

}  // namespace tw::config
