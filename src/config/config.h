// Config: a program's named, typed options bound to its own variables, filled
// from layered sources, with usage output and a snapshot of the current
// values.
//
// Precedence, highest first: the command line; bundles selected on the
// command line; the environment (EnvPrefix_NAME); bundles selected there;
// configuration files in list order; bundles selected in files; parameter
// store prefixes in list order; later SetMultipleWithSource calls in call
// order; the registered defaults. The first source to set an option wins.
//
// Registration and Parse run once on the start-up task; afterwards the bound
// variables and CurrentConfig are only read (no locking).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/flagset.h"
#include "config/parameter_store.h"
#include "config/values.h"
#include "core/errors/errors.h"

namespace tw::config {

struct CurrentOption {
  std::string value;
  std::string source;
  bool sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;
using Settings = std::map<std::string, std::string>;

class Config {
 public:
  std::string name;
  Version version;
  std::string synopsis;
  std::string config_file;  // comma-separated; bound to --config-file
  std::string env_prefix;   // without the trailing "_"
  std::string parameter_store_prefix;  // comma-separated; bound to --parameter-store-prefix
  std::string build_version;

  // Creates the parameter store client when a prefix is configured; a null
  // factory or a null result fails Parse with "Failed to create ssm client".
  // Default: the real client, set up from the process environment.
  std::function<std::unique_ptr<ParameterStore>()> parameter_store_factory;

  // Where help and version output go and how the process ends after them;
  // tests replace these. Defaults: standard output and tw::os::ExitProcess.
  std::function<void(std::string_view)> write_stdout;
  std::function<void(int)> exit;
  // The environment entries (KEY=VALUE); the process environment when unset.
  std::optional<std::vector<std::string>> environment;

  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Registers the built-in options once.
  void Init();

  // Binds an option to *p. Supported: bool, 64-bit signed and unsigned
  // integers, double, std::string, Duration and any Value. Anything else is
  // a programming error.
  template <typename T>
  void Add(T* p, std::string opt, std::string usage) {
    Init();
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_base_of_v<Value, U>) {
      flags_.Var(p, nullptr, std::move(opt), std::move(usage));
    } else if constexpr (std::is_same_v<U, bool>) {
      AddOwned(std::make_unique<BoolValue>(p), std::move(opt), std::move(usage));
    } else if constexpr (std::is_same_v<U, std::int64_t>) {
      AddOwned(std::make_unique<IntValue>(p), std::move(opt), std::move(usage));
    } else if constexpr (std::is_same_v<U, std::uint64_t>) {
      AddOwned(std::make_unique<UintValue>(p), std::move(opt), std::move(usage));
    } else if constexpr (std::is_same_v<U, double>) {
      AddOwned(std::make_unique<FloatValue>(p), std::move(opt), std::move(usage));
    } else if constexpr (std::is_same_v<U, std::string>) {
      AddOwned(std::make_unique<StringValue>(p), std::move(opt), std::move(usage));
    } else if constexpr (std::is_same_v<U, Duration>) {
      AddOwned(std::make_unique<DurationValue>(p), std::move(opt), std::move(usage));
    } else {
      Unsupported(opt);
    }
  }

  void Hide(std::initializer_list<std::string_view> names);
  void MarkSensitive(std::initializer_list<std::string_view> names);
  void AddBundle(std::string opt, std::string usage, Bundle::Table table);

  // Parses every source. With argv, the process arguments after the program
  // name are used under the source name "cmdline"; Parse(args) uses `args`
  // under "args". Help and version requests print and exit with status 0.
  Status ParseProcessArgs(int argc, const char* const* argv);
  Status Parse(const std::vector<std::string>& args);

  // Applies settings from a later source; options already set by any source
  // are left alone; unknown names and bad values are ignored.
  void SetMultipleWithSource(const std::string& source, const Settings& settings);

  CurrentOptions CurrentConfig() const;

  // The environment entries that begin with EnvPrefix_ mapped to options:
  // TW_LOG_TYPE=x and TW_log_type=x both give log-type -> x.
  Settings Normalize(const std::vector<std::string>& entries) const;

  // Usage text; Usage prints it to standard output.
  std::string UsageText(bool show_hidden);
  void Usage(bool show_hidden);
  // The JSON usage document followed by a newline (not HTML-escaped).
  std::string UsageJSON(bool show_hidden, bool indent);
  // The Config as a JSON value: the usage document with hidden options and
  // scopes, compact, HTML-significant characters escaped.
  std::string ToJSON();

  bool IsHidden(std::string_view opt) const;
  bool IsSensitive(std::string_view opt) const { return sensitive_.count(std::string(opt)) > 0; }
  const FlagSet& flags() const { return flags_; }

 private:
  void AddOwned(std::unique_ptr<Value> v, std::string opt, std::string usage);
  [[noreturn]] static void Unsupported(const std::string& opt);

  Status ParseWith(const std::vector<std::string>& args, const std::string& source);
  Status CollectBundleHits(const std::vector<std::string>& args, const std::string& source);
  Settings NewBundleExpansions(const std::set<std::string>& marks_before) const;
  Status SetMultiple(const std::string& source, const Settings& settings);
  Status ReadFiles();
  Status ReadFile(const std::string& path);
  Result<Settings> ReadParameterStore();
  std::vector<std::string> EnvironmentEntries() const;
  void Print(std::string_view text);
  void Exit(int code);

  bool initialised_ = false;
  FlagSet flags_;
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  std::map<std::string, Bundle*> bundle_options_;
  std::vector<std::unique_ptr<Bundle>> bundle_storage_;
  std::map<std::string, Settings> bundles_;  // source -> expansions selected there
  std::map<std::string, std::string> sources_;
  std::unique_ptr<ParameterStore> store_;

  bool show_version_ = false;
  bool show_build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;
};

}  // namespace tw::config
