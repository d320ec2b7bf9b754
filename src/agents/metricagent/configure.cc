#include "agents/metricagent/configure.h"

#include <fmt/format.h>

#include <cstdio>
#include <source_location>

#include "agents/metricagent/sample_text_white_list.h"
#include "agents/tags/tags.h"
#include "config/text_forms.h"
#include "core/os/exit.h"
#include "log/log.h"

namespace tw::metricagent {

namespace {

constexpr std::int64_t kMaxSampleLength = 63488;
constexpr std::int64_t kMaxDigestLength = 65000;

CommentRestriction& MutableCommentRestriction() {
  static CommentRestriction* r = new CommentRestriction();
  return *r;
}

// Logs `message` as a fatal line and ends the process with `code`.
[[noreturn]] void FatalExit(int code, std::string_view message,
                            std::source_location where = std::source_location::current()) {
  if (log::Level() >= log::FATAL) log::Output("FATAL", message, where);
  os::ExitProcess(code);
}

void PrintAndExit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  os::ExitProcess(0);
}

Status CompilePattern(std::string_view option, const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (re.ok()) return Status::Ok();
  return Status::Error(
      fmt::format("Invalid {} regexp {} : {}", option, config::Quote(pattern), re.error()),
      ErrorKind::kInvalid);
}

}  // namespace

const CommentRestriction& QueryCommentRestriction() { return MutableCommentRestriction(); }

std::atomic<bool>& DynSampleText() {
  static std::atomic<bool> flag{false};
  return flag;
}

void ClampSampleLengths(Options& o) {
  auto clamp = [](std::int64_t& v) {
    if (v < 1 || v > kMaxSampleLength) v = kMaxSampleLength;
  };
  clamp(o.max_sample_length);
  clamp(o.max_important_sample_length);
  if (o.max_important_sample_length < o.max_sample_length) {
    o.max_important_sample_length = o.max_sample_length;
  }
}

void ClampDigestLength(Options& o) {
  if (o.max_digest_length < 1 || o.max_digest_length > kMaxDigestLength) {
    o.max_digest_length = kMaxDigestLength;
  }
}

std::string ExpandCredentialsFile(std::string_view path, std::uint64_t host_id,
                                  std::string_view host_type) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 1 < path.size() && path[i + 1] == 'h') {
      out += std::to_string(host_id);
      ++i;
    } else if (path[i] == '%' && i + 1 < path.size() && path[i + 1] == 't') {
      out += host_type;
      ++i;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

Status CheckLogType(std::string_view type) {
  if (type == "file" || type == "syslog" || type == "stderr") return Status::Ok();
  return Status::Error("illegal value for --log-type: " + std::string(type), ErrorKind::kInvalid);
}

Status CheckDigestPatterns(const Options& o) {
  if (!o.strip_columns_regexp.empty()) {
    if (Status st = CompilePattern("strip-columns-regexp", o.strip_columns_regexp); !st.ok()) {
      return st;
    }
  }
  const std::pair<const char*, const std::string*> verbs[] = {
      {"strip-columns-regexp-insert", &o.strip_columns_regexp_insert},
      {"strip-columns-regexp-select", &o.strip_columns_regexp_select},
      {"strip-columns-regexp-update", &o.strip_columns_regexp_update},
      {"digest-protect-regexp", &o.digest_protect_regexp},
  };
  for (const auto& [option, pattern] : verbs) {
    if (pattern->empty()) continue;
    if (Status st = CompilePattern(option, *pattern); !st.ok()) return st;
  }
  return Status::Ok();
}

Result<CommentRestriction> BuildCommentRestriction(std::string_view pattern) {
  CommentRestriction r;
  if (pattern.empty()) return r;
  r.on = true;
  if (pattern == "*") return r;
  if (Status st = CompilePattern("query-comment-pattern", std::string(pattern)); !st.ok()) return st;
  r.pattern = std::make_shared<const RE2>(std::string(pattern));
  return r;
}

std::optional<std::string> SamplingModeLine(const Options& o) {
  if (o.disable_sampling) {
    return o.dyn_sample_text ? "Sampling is disabled by default but can be runtime-enabled"
                             : "Sampling is disabled: Samples will not be sent to the API";
  }
  if (o.disable_sampling_text) {
    return o.dyn_sample_text
               ? "Sample text is disabled by default but can be runtime-enabled"
               : "Sample text is disabled: Samples will have text stripped before they are sent "
                 "to the API";
  }
  if (!o.security_gateway.empty()) {
    return "Sample text will be sent to Security Gateway at " + o.security_gateway;
  }
  return std::nullopt;
}

void ApplyFetchedConfig(config::Config& cfg, Options& o, const config::Settings& fetched) {
  const bool dyn = o.dyn_sample_text;
  cfg.SetMultipleWithSource("api", fetched);
  o.dyn_sample_text = dyn;
}

config::CurrentOptions ReportableConfig(const config::Config& cfg) {
  config::CurrentOptions out = cfg.CurrentConfig();
  for (auto& [opt, cur] : out) {
    bool secret = cur.sensitive || opt.rfind("secret-", 0) == 0;
    if (secret && !cur.value.empty()) cur.value = "secret";
  }
  return out;
}

std::string StartingLine(const config::Config& cfg, const Options& o) {
  return fmt::format("{} version {} on host {} starting (binding {}), sending to [{}] and {}",
                     cfg.name, cfg.version.String(), o.host_id, o.binding,
                     fmt::join(o.aggr_uri.items(), " "), o.api_uri);
}

void ConfigureAgent(int argc, const char* const* argv, std::string_view host_type) {
  config::Config& cfg = AgentConfig();
  Options& o = Flags();

  // Shared agent options. (Slot: seed the process-wide pseudo-random source.)
  RegisterAgentOptions(cfg, o);

  // Query options, then every source.
  RegisterQueryOptions(cfg, o);
  if (Status st = cfg.ParseProcessArgs(argc, argv); !st.ok()) log::Fatalf("{}", st.message());
  if (o.help_secret) {
    cfg.Usage(true);
    os::ExitProcess(0);
  }
  if (o.license) PrintAndExit(std::string(LicenseText()) + "\n");
  log::SetLevel(static_cast<int>(o.log_level));
  if (o.host_id == 0) log::Fatalf("host-id flag required.");

  if (o.api_token.empty()) FatalExit(3, "api-token flag required.");

  // Slot: API client for --api-uri with --api-token.
  // Slot: network set-up from --proxy-uri, --override-os-certs, --skip-certs (fatal exit 4).
  // Slot: with --fetch-config, fetch the configuration (fatal exit 7) and ApplyFetchedConfig.

  ClampSampleLengths(o);

  // Slot: read-only API client under --dry-run, made the process-wide default.

  if (Status st = CheckLogType(o.log_type); !st.ok()) log::Fatalf("{}", st.message());
  // TODO(log output): switch on when tw::log::SetupOutput is on main:
  // if (Status st = log::SetupOutput(o.log_type, o.log_dir, cfg.name, o.host_id,
  //                                  o.log_max_size, o.log_max_backups);
  //     !st.ok()) {
  //   log::Fatalf("{}", st.message());
  // }
  log::SetLevel(static_cast<int>(o.log_level));
  // Slot: hand the agent's logger to the API client.

  // Slot: process lock "<name>_<host-id>" in --lock-dir unless run by the supervisor (exit 5).

  // The mode itself is read again where the tag synchroniser is created.
  if (auto mode = tags::ParseSyncMode(o.tags_sync_mode); !mode.ok()) {
    log::Fatalf("{}", mode.status().message());
  }

  log::Printf("{}", StartingLine(cfg, o));

  // Slot: signal task for run-time sample text (signals 50 and 51, --dyn-sample-text).
  // Slot: standard signal handler with the clean-up operation.
  // Slot: with --fetch-config, report ReportableConfig(cfg) to the API.

  if (!o.profiling.empty()) log::Printf("profiling {}: not supported", o.profiling);

  // Slot: check-in set-up, check-in and start-up event.
  // Slot: robust runner options from --robust-rate and --robust-timeout.

  if (!o.sample_text_whitelist.empty()) {
    if (Status st = LoadSampleTextWhiteList(o.sample_text_whitelist, WhiteList()); !st.ok()) {
      log::Warnf("Ignoring sample-text-whitelist due to error: {}", st.message());
    }
  }

  // Slot: --binding namespace set-up ("invalid binding namespace").

  ClampDigestLength(o);
  // Slot: hand the digest length limit, tag blacklist and patterns to the digest settings.
  if (Status st = CheckDigestPatterns(o); !st.ok()) log::Fatalf("{}", st.message());

  auto restriction = BuildCommentRestriction(o.query_comment_pattern);
  if (!restriction.ok()) log::Fatalf("{}", restriction.status().message());
  MutableCommentRestriction() = std::move(*restriction);

  if (auto line = SamplingModeLine(o)) log::Printf("{}", *line);
  // Slot: security gateway client when sample text goes to --security-gateway.
  // Slot: pattern filter from the whitelist and blacklist patterns (fatal on error).

  if (!o.credentials_file.empty()) {
    o.credentials_file = ExpandCredentialsFile(o.credentials_file, o.host_id, host_type);
  }

  // Slot: global ticker (1 s period, 1 s offset), the "TagSyncer" subscription and tag syncer.
  // Slot: --host-tags sent once through the "HostTags" tag source.
}

}  // namespace tw::metricagent
