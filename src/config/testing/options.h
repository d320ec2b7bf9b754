// A small option set and fakes shared by the option framework's tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace tw::config::testing {

// Thrown by the exit hook so a test can see the status the process would
// have ended with.
struct ExitCalled {
  int code;
};

// Parameter store pages keyed by path; pages after the first are reached
// with the token "<path>#<index>".
class FakeParameterStore final : public ParameterStore {
 public:
  std::map<std::string, std::vector<std::vector<Parameter>>> pages;
  std::vector<std::string> requests;  // "path token"
  std::optional<Status> fail;
  bool no_response = false;
  bool repeat_token = false;  // answer every page with the token just sent
  std::vector<std::string> token_cycle;  // when set, page k answers token_cycle[k % size]
  bool endless = false;                  // every page names a new next page

  Result<std::optional<ParametersPage>> GetParametersByPath(
      const std::string& path, bool recursive, bool with_decryption,
      const std::optional<std::string>& next_token) override {
    requests.push_back(path + " " + next_token.value_or("-"));
    if (recursive || !with_decryption) return Status::Error("unexpected request flags");
    if (fail) return *fail;
    if (no_response) return std::optional<ParametersPage>();
    std::size_t index = 0;
    if (next_token) index = std::stoul(next_token->substr(next_token->find('#') + 1));
    ParametersPage page;
    auto it = pages.find(path);
    if (it != pages.end() && index < it->second.size()) page.parameters = it->second[index];
    if (!token_cycle.empty()) {
      page.next_token = token_cycle[(requests.size() - 1) % token_cycle.size()];
    } else if (endless) {
      page.next_token = path + "#" + std::to_string(index + 1);
    } else if (repeat_token) {
      page.next_token = next_token.value_or(path + "#0");
    } else if (it != pages.end() && index + 1 < it->second.size()) {
      page.next_token = path + "#" + std::to_string(index + 1);
    }
    return std::optional<ParametersPage>(page);
  }
};

// A temporary directory that removes its files when done.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tw-config-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    for (const auto& f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    files_.push_back(path);
    return path;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// A handful of options of every kind, bound to fields.
struct TestOptions {
  Config cfg;
  std::string log_type = "file";
  std::string profiling;
  std::string api_token;
  std::int64_t max_tag_slots = 1000000;
  std::int64_t log_level = 4;
  std::uint64_t host_id = 0;
  bool dry_run = false;
  bool skip_certs = false;
  double sample_interval = 360;
  Duration robust_timeout = std::chrono::seconds(5);
  StringSlice aggr_uri{"/var/run/agg.sock", "127.0.0.1:8034"};
  StringChoose offhost = NewStringChoose("false", {"query-log"});
  std::string out;  // what help and version printed
  FakeParameterStore* store = nullptr;  // owned by the Config once created

  explicit TestOptions(std::string default_files = "") {
    cfg.name = "tw-test";
    cfg.version = Version("1.2.3");
    cfg.synopsis = "A test agent.";
    cfg.config_file = std::move(default_files);
    cfg.env_prefix = "TW";
    cfg.build_version = "# Built today";
    cfg.environment = std::vector<std::string>{};
    cfg.parameter_store_factory = nullptr;  // no real store: tests install a fake
    cfg.write_stdout = [this](std::string_view t) { out.append(t); };
    cfg.exit = [](int code) { throw ExitCalled{code}; };
    cfg.Init();
    cfg.Add(&log_type, "log-type", "Output type for logging (file|syslog|stderr)");
    cfg.Add(&profiling, "profiling", "Profiling");
    cfg.Add(&api_token, "api-token", "The token to use for API communications");
    cfg.Add(&max_tag_slots, "max-tag-slots", "Max tags");
    cfg.Add(&log_level, "log-level", "Logging level");
    cfg.Add(&host_id, "host-id", "Perform work related to this host ID");
    cfg.Add(&dry_run, "dry-run", "If enabled, writes to the API are muted");
    cfg.Add(&skip_certs, "skip-certs", "Accept any certificate");
    cfg.Add(&sample_interval, "sample-interval", "Seconds between samples");
    cfg.Add(&robust_timeout, "robust-timeout", "Timeout");
    cfg.Add(&aggr_uri, "aggr-uri", "Aggregator addresses");
    cfg.Add(&offhost, "enable-offhost", "Off-host method");
    cfg.AddBundle("preset", "Preset settings",
                  {{"fast", {"log-type=stderr", "dry-run"}}, {"loud", {"log-level=6"}}});
    cfg.Hide({"skip-certs"});
    cfg.MarkSensitive({"api-token"});
  }

  void UseStore() {
    cfg.parameter_store_factory = [this]() -> std::unique_ptr<ParameterStore> {
      auto s = std::make_unique<FakeParameterStore>();
      s->pages = pages;
      s->fail = store_fail;
      s->no_response = store_no_response;
      s->repeat_token = store_repeat_token;
      s->token_cycle = store_token_cycle;
      s->endless = store_endless;
      store = s.get();
      return s;
    };
  }
  std::map<std::string, std::vector<std::vector<Parameter>>> pages;
  std::optional<Status> store_fail;
  bool store_no_response = false;
  bool store_repeat_token = false;
  std::vector<std::string> store_token_cycle;
  bool store_endless = false;
};

}  // namespace tw::config::testing
