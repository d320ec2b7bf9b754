// The agent's option set: one process-wide Config and the variables its
// options are bound to. Options are registered in three layers (the
// program's own, the shared agent options, the query options) and parsed
// once at start-up; afterwards they are read without locks.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"

namespace tw::metricagent {

using config::Duration;

// The two delimiter bytes of query-comment tags: name/value, then pairs.
// Longer input is refused; shorter input is padded with spaces.
class TagDelimiters final : public config::Value {
 public:
  explicit TagDelimiters(std::string text = "= ") : text_(std::move(text)) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

struct Options {
  // The program's own.
  std::string binding_http;
  bool enable_explains = true;
  config::StringChoose enable_offhost = config::NewStringChoose("false", {"query-log"});

  // Identity, mode and start-up.
  std::uint64_t host_id = 0;
  std::string credentials_file;
  std::string binding;
  bool license = false;
  bool help_secret = false;
  bool dry_run = false;
  std::string profiling;

  // API and network.
  std::string api_uri = "https://api.tarnwhistle.com/api";
  std::string api_token;
  bool fetch_config = true;
  std::string proxy_uri;
  bool override_os_certs = false;
  bool skip_certs = false;

  // Aggregator, logging, robust runner, process files, events.
  config::StringSlice aggr_uri{"/var/run/tarnwhistle/tw-aggregator/ipc.gob", "127.0.0.1:8034"};
  bool aggr_bin_proto = true;
  std::string log_type = "file";
  std::string log_dir = "/var/log/tarnwhistle/";
  std::int64_t log_max_size = 50;
  std::int64_t log_max_backups = 5;
  std::int64_t log_level = 4;
  double robust_rate = 1;
  Duration robust_timeout = std::chrono::seconds(5);
  std::string lock_dir = "/var/lock/tarnwhistle";
  std::string run_dir = "/var/run/tarnwhistle";
  Duration event_resend_period = std::chrono::hours(1);

  // SQL digest and query statistics.
  std::int64_t query_obfuscation = 0;
  std::int64_t max_digest_length = 2048;
  std::string strip_columns_regexp;
  std::string strip_columns_regexp_insert;
  std::string strip_columns_regexp_select;
  std::string strip_columns_regexp_update;
  std::string digest_protect_regexp;
  bool digest_hex_in_object_names = true;
  bool digest_metrics = true;
  TagDelimiters tag_delimiters;
  config::StringSlice tag_blacklist{"uuid"};
  std::int64_t max_query_slots = 20000;
  std::int64_t max_sample_slots = 7500;
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  bool enable_query_tags = true;
  std::int64_t max_tag_slots = 1000000;
  double max_avg_digest_rate = 10;

  // Sampling.
  double sample_interval = 360;
  double sample_min_family_time = 1;
  std::int64_t sample_rate_limit = 120;
  std::int64_t max_sample_length = 4096;
  std::int64_t max_important_sample_length = 16384;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  bool disable_sampling = false;
  bool disable_sampling_text = false;
  bool dyn_sample_text = false;
  std::string sample_text_whitelist;
  std::string query_comment_pattern;
  std::string security_gateway;
  std::string query_log;

  // Host tags.
  config::StringSlice host_tags;
  std::string tags_sync_mode = "merge";

  // Accepted for compatibility, without effect.
  std::int64_t sample_batch_size = 0;
  bool enable_cardinality_metrics = false;
  std::int64_t max_cardinality_slots = 0;
  Duration fault_duration = std::chrono::seconds(15);
  Duration fault_interlude = std::chrono::minutes(2);
  std::int64_t top_table_limit = 50;
  std::int64_t top_schema_limit = 50;
  std::string pid_dir = "/var/run";
};

inline constexpr const char kAgentName[] = "tw-vitess-metrics";
inline constexpr const char kAgentVersion[] = "1.8.283";
inline constexpr const char kDefaultConfigFiles[] =
    "/etc/tarnwhistle/tw-vitess-metrics.conf,/etc/tarnwhistle/global.conf";

// The process-wide option values and Config.
Options& Flags();
config::Config& AgentConfig();

// Fills in name, version, synopsis, default file list, environment prefix
// and build description, then calls Init.
void SetUpConfig(config::Config& cfg);

// The three registration layers, in the order start-up runs them.
void RegisterProgramOptions(config::Config& cfg, Options& o);
void RegisterAgentOptions(config::Config& cfg, Options& o);
void RegisterQueryOptions(config::Config& cfg, Options& o);

// The one-line build description shown by --build-version.
std::string BuildDescription();

// The usage terms printed by --license.
std::string_view LicenseText();

}  // namespace tw::metricagent
