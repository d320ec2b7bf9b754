/*
 * Turns the command line, optional settings fetched from the API, and option defaults into one
 * Agent value plus a set of process-wide settings. ConfigureAgent parses the options and checks
 * the required flags. It then sets up the network, the API client, logging and the process lock,
 * and passes the options through the clamp, digest, comment-restriction, binding and filter
 * helpers in a fixed order. Conditions that cannot be met end the process, either through
 * log::Fatalf or through FatalExit with its own status. The comment restriction and the run-time
 * sample-text flag live in function-local statics that sampling code reads after start-up.
 */
#include "agents/metricagent/configure.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <source_location>

#include "agents/common/fatal.h"
#include "agents/common/robust.h"
#include "agents/checkin/checkin.h"
#include "agents/metricagent/dyn_sample_text.h"
#include "agents/metricagent/sample_text_white_list.h"
#include "agents/metricagent/service_api.h"
#include "agents/sys/locking/locking.h"
#include "core/digest/settings.h"
#include "agents/tags/tags.h"
#include "config/text_forms.h"
#include "core/os/exit.h"
#include "core/stats/sketch/sketch.h"
#include "log/log.h"
#include "xnet/url/url.h"
#include "xnet/xnet.h"

namespace tw::metricagent {

namespace {

// Both caps also replace out-of-range input: the clamp functions below turn 0, negative and larger
// values into these numbers.
constexpr std::int64_t kMaxSampleLength = 63488;
constexpr std::int64_t kMaxDigestLength = 65000;

// Allocated once and never deleted, so the reference stays valid until the process exits.
// ConfigureAgent is the only writer; readers go through the const QueryCommentRestriction.
CommentRestriction& MutableCommentRestriction() {
  static CommentRestriction* r = new CommentRestriction();
  return *r;
}

// Logs `message` as a fatal line and ends the process with `code`.
[[noreturn]] void FatalExit(int code, std::string_view message) {
  common::Fatalf(code, "{}", message);
}

void PrintAndExit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  os::ExitProcess(0);
}

// Compiles only to check the pattern, then discards it. set_log_errors(false) stops RE2 from
// logging the failure itself, so the only report is the returned kInvalid status with the option
// name, the quoted pattern and RE2's error.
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

// A function-local static, so it is initialised once and starts as false whichever caller reaches
// it first.
std::atomic<bool>& DynSampleText() {
  // Written by the run-time sample-text signal task, read by sampling.
  static std::atomic<bool> flag{false};
  return flag;
}

// Example: with max_sample_length=0 and max_important_sample_length=1000, the first becomes 63488
// and the second stays 1000, then is raised to 63488. Clamping runs before the comparison so the
// comparison sees the final values.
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

void ClampSampleSlots(Options& o) {
  // The comparison is done as int64, so a negative slot count stays below the bound and passes
  // through unchanged.
  const auto max = static_cast<std::int64_t>(sketch::kMaxCapacity);
  if (o.max_sample_slots <= max) return;
  log::Warnf("--max-sample-slots={} is above the largest supported size, using {}",
             o.max_sample_slots, max);
  o.max_sample_slots = max;
}

// Makes one left-to-right pass. Each recognised %h or %t pair consumes two characters; any other
// %, including a trailing one, is copied as is; substituted text is not rescanned. Example:
// "/etc/creds_%h_%t.json" with host 42 and type "vitess" gives "/etc/creds_42_vitess.json", and
// "%%h" gives "%42".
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
  // The match is exact and case-sensitive, so "File" is rejected.
  if (type == "file" || type == "syslog" || type == "stderr") return Status::Ok();
  return Status::Error("illegal value for --log-type: " + std::string(type), ErrorKind::kInvalid);
}

// Applies the settings in order and returns at the first error, so the settings applied before a
// failing one stay in effect. The cast to int only holds because ConfigureAgent has already
// clamped the length to 1..65000.
Status ApplyDigestSettings(const Options& o) {
  digest::SetMaxDigestLength(static_cast<int>(o.max_digest_length));
  if (Status st = digest::SetTagDelimiters(o.tag_delimiters.String()); !st.ok()) return st;
  digest::SetBlacklistedTags(o.tag_blacklist.items());
  auto invalid = [](std::string_view option, const std::string& pattern, const Status& st) {
    return Status::Error(
        fmt::format("Invalid {} regexp {} : {}", option, config::Quote(pattern), st.message()),
        ErrorKind::kInvalid);
  };
  // All three verbs first; an empty pattern clears them.
  if (Status st = digest::SetColumnStripRegexp(o.strip_columns_regexp); !st.ok()) {
    return invalid("strip-columns-regexp", o.strip_columns_regexp, st);
  }
  // Each per-verb pattern is applied after the general one, with the verb passed along. Empty
  // per-verb patterns are skipped, so they keep whatever the general call set.
  const std::pair<const char*, const std::string*> verbs[] = {
      {"insert", &o.strip_columns_regexp_insert},
      {"select", &o.strip_columns_regexp_select},
      {"update", &o.strip_columns_regexp_update},
  };
  for (const auto& [verb, pattern] : verbs) {
    if (pattern->empty()) continue;
    if (Status st = digest::SetColumnStripRegexp(*pattern, {verb}); !st.ok()) {
      return invalid(fmt::format("strip-columns-regexp-{}", verb), *pattern, st);
    }
  }
  // Unlike the column-strip pattern, an empty protection pattern is not passed on at all.
  if (!o.digest_protect_regexp.empty()) {
    if (Status st = digest::SetPreserveLiteralRegexp(o.digest_protect_regexp); !st.ok()) {
      return invalid("digest-protect-regexp", o.digest_protect_regexp, st);
    }
  }
  return Status::Ok();
}

// Traces: "" gives on=false; "*" gives on=true with a null pattern; "(" fails in CompilePattern
// and comes back as the error. Any other text is compiled twice: once quietly to validate it, then
// again for the shared RE2 that is stored.
Result<CommentRestriction> BuildCommentRestriction(std::string_view pattern) {
  CommentRestriction r;
  if (pattern.empty()) return r;
  r.on = true;
  if (pattern == "*") return r;
  if (Status st = CompilePattern("query-comment-pattern", std::string(pattern)); !st.ok())
    return st;
  r.pattern = std::make_shared<const RE2>(std::string(pattern));
  return r;
}

std::optional<std::string> SamplingModeLine(const Options& o) {
  // The checks are ordered: disable_sampling wins over disable_sampling_text, which wins over the
  // gateway. With both flags set, only the "Sampling is disabled" line is produced.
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

// The fetched settings land in o through cfg, so dyn_sample_text is saved and restored around the
// call; a fetched "dyn-sample-text" value is thereby discarded.
void ApplyFetchedConfig(config::Config& cfg, Options& o, const config::Settings& fetched) {
  const bool dyn = o.dyn_sample_text;
  cfg.SetMultipleWithSource("api", fetched);
  o.dyn_sample_text = dyn;
}

config::CurrentOptions ReportableConfig(const config::Config& cfg) {
  config::CurrentOptions out = cfg.CurrentConfig();
  for (auto& [opt, cur] : out) {
    // rfind with position 0 is a prefix test. Because of the else, a masked secret is never
    // URL-redacted as well, and an empty secret value is left empty.
    bool secret = cur.sensitive || opt.rfind("secret-", 0) == 0;
    if (secret && !cur.value.empty()) {
      cur.value = "secret";
    } else if (cur.value.find("://") != std::string::npos) {
      // Address options (endpoint, proxy, aggregator, API) may carry a password.
      cur.value = xnet::url::RedactURL(cur.value);
    }
  }
  return out;
}

std::map<std::string, apiclient::ConfigElem> ConfigReport(const config::CurrentOptions& current) {
  std::map<std::string, apiclient::ConfigElem> out;
  // Copies the value, source and sensitive flag of each option; the map keeps options ordered by
  // name.
  for (const auto& [opt, cur] : current) out[opt] = {cur.value, cur.source, cur.sensitive};
  return out;
}

Result<std::string> ApplyBinding(std::string_view text,
                                 const std::function<Status(const bindings::Bindings&)>& setup) {
  // Built before parsing, so both failure paths below return the same message.
  const Status invalid =
      Status::Error("invalid binding namespace " + std::string(text), ErrorKind::kInvalid);
  std::optional<bindings::Bindings> b = bindings::ParseBindings(text, false);
  if (!b) {
    // A container the text cannot name must not leave the agent watching
    // whatever listens on those addresses in the host's own namespace.
    if (text.find('@') != std::string_view::npos) return invalid;
    return std::string(text);
  }
  // The error text from setup is dropped; only the generic invalid-namespace line reaches the
  // caller.
  if (!setup(*b).ok()) return invalid;
  return fmt::format("{}", fmt::join(b->bind, ","));
}

std::string StartingLine(const config::Config& cfg, const Options& o) {
  std::vector<std::string> aggr;
  // Each aggregator URI and the API URI go through RedactURL before logging; the binding is
  // printed as given.
  for (const std::string& a : o.aggr_uri.items()) aggr.push_back(xnet::url::RedactURL(a));
  return fmt::format("{} version {} on host {} starting (binding {}), sending to [{}] and {}",
                     cfg.name, cfg.version.String(), o.host_id, o.binding, fmt::join(aggr, " "),
                     xnet::url::RedactURL(o.api_uri));
}

std::shared_ptr<polytick::Ticker> NewAgentTicker() {
  return polytick::Ticker::New(std::chrono::seconds(1), std::chrono::seconds(1));
}


void StartSignalTasks(const Agent& agent,
                      std::function<bool(int signal, agentsignals::ProgressSlot& progress)> cleanup) {
  StartDynSampleTextTask(agent.options->dyn_sample_text);
  agentsignals::HandlerParams handler;
  handler.agent_name = agent.name;
  handler.version = agent.version;
  handler.cleanup = std::move(cleanup);
  // The lambda captures the services shared_ptr by value, so the ServiceApi stays alive as long as
  // the handler holds it.
  handler.send_shutdown_event = [services = agent.services,
                                 host = agent.options->host_id](const std::string& message) {
    checkin::SendShutdownEvent(*services, host, message);
  };
  agentsignals::HandleStandardSignals(std::move(handler));
}

std::shared_ptr<tags::Syncer> StartTagSyncer(const Agent& agent) {
  const Options& o = *agent.options;
  // The mode was checked by ConfigureAgent; here it cannot fail.
  const tags::SyncMode mode = *tags::ParseSyncMode(o.tags_sync_mode);
  // This subscribes on agent.ticker, which ConfigureAgent sets only at its very end, so it must be
  // called after ConfigureAgent has returned.
  auto syncer = tags::NewSyncer(o.host_id, agent.ticker->Subscribe("TagSyncer"), *agent.services,
                                mode);
  if (!o.host_tags.items().empty()) tags::ApplyHostTags(*syncer, o.host_tags.items());
  return syncer;
}

Agent ConfigureAgent(int argc, const char* const* argv, std::string_view host_type,
                     const StartupHooks& hooks) {
  config::Config& cfg = AgentConfig();
  Options& o = Flags();

  // Shared agent options.
  RegisterAgentOptions(cfg, o);

  // Query options, then every source.
  RegisterQueryOptions(cfg, o);
  if (Status st = cfg.ParseProcessArgs(argc, argv); !st.ok()) log::Fatalf("{}", st.message());
  // --help-secret and --license are handled before the required-flag checks, so they work without
  // a host id or token.
  if (o.help_secret) {
    cfg.Usage(true);
    os::ExitProcess(0);
  }
  if (o.license) PrintAndExit(std::string(LicenseText()) + "\n");
  // The level is set here so that early fatal lines respect it, and set again after logging output
  // is set up and fetched settings may have changed it.
  log::SetLevel(static_cast<int>(o.log_level));
  // The host-id check comes before the token check, so a run missing both ends with status 1, not
  // 3.
  if (o.host_id == 0) log::Fatalf("host-id flag required.");

  if (o.api_token.empty()) FatalExit(3, "api-token flag required.");

  // The base URL is set before the client is created.
  apiclient::SetBaseURL(o.api_uri);
  std::shared_ptr<apiclient::Client> api = apiclient::NewClient(o.api_token);

  if (Status st = xnet::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs); !st.ok()) {
    FatalExit(4, "bad proxy: " + st.message());
  }

  // The fetch runs before every clamp, so fetched values are clamped and validated like
  // command-line ones.
  if (o.fetch_config) {
    apiclient::ApiValue<apiclient::StringMap> fetched = api->Agents.GetConfig(o.host_id, cfg.name);
    if (!fetched.ok()) {
      FatalExit(7, "failed to get config from the API: " + fetched.Error.message());
    }
    ApplyFetchedConfig(cfg, o, fetched.Value);
  }

  ClampSampleLengths(o);

  // Dry run makes only this client read-only; the security gateway below uses its own client.
  api->SetReadOnly(o.dry_run);

  if (Status st = CheckLogType(o.log_type); !st.ok()) log::Fatalf("{}", st.message());
  log::SetupOutput(o.log_type, o.log_dir, cfg.name, static_cast<int64_t>(o.host_id),
                   o.log_max_size, static_cast<int>(o.log_max_backups));
  log::SetLevel(static_cast<int>(o.log_level));
  api->SetLogger(apiclient::ProcessLogger());

  // The lock name is "<name>_<host id>", so instances for different hosts can run side by side; a
  // supervisor child skips the lock.
  if (!locking::IsSupervisorChild()) {
    if (!locking::LockProcess(o.lock_dir, fmt::format("{}_{}", cfg.name, o.host_id)).ok()) {
      log::ExitWithStderr(5, "another instance appears to be running\n");
    }
  }

  // The mode itself is read again where the tag synchroniser is created.
  if (auto mode = tags::ParseSyncMode(o.tags_sync_mode); !mode.ok()) {
    log::Fatalf("{}", mode.status().message());
  }

  // Logged before ApplyBinding rewrites o.binding, so the line shows the binding text as given.
  log::Printf("{}", StartingLine(cfg, o));

  // agent.ticker stays null until the end, so the signal hook and the start-up calls below must
  // not use it.
  Agent agent;
  agent.name = cfg.name;
  agent.version = cfg.version.String();
  agent.options = &o;
  agent.api = api;
  agent.services = std::make_shared<ServiceApi>(api);
  agent.checkins = &checkin::Default();
  agent.features = &features::Default();
  if (hooks.start_signal_tasks) hooks.start_signal_tasks(agent);
  if (o.fetch_config) {
    apiclient::ApiResult reported =
        api->Agents.ReportConfig(o.host_id, cfg.name, ConfigReport(ReportableConfig(cfg)));
    // A failed report only warns, unlike the fetch above, which is fatal.
    if (!reported.ok()) log::Warnf("can't report config to API: {}", reported.Error.message());
  }

  if (!o.profiling.empty()) log::Printf("profiling {}: not supported", o.profiling);

  // Setup has to come before Send.
  agent.checkins->Setup(cfg.name, cfg.version.String(), cfg.build_version, agent.services.get());
  agent.checkins->Send(o.host_id);
  checkin::SendStartupEvent(*agent.services, o.host_id, cfg.name, cfg.version.String());

  common::RobustOptions().RateLimit = o.robust_rate;
  common::RobustOptions().Timeout = o.robust_timeout;

  if (!o.sample_text_whitelist.empty()) {
    // A bad whitelist only warns. Entries read before the bad one stay loaded ("12, x, 13" keeps
    // 12 but not 13).
    if (Status st = LoadSampleTextWhiteList(o.sample_text_whitelist, WhiteList()); !st.ok()) {
      log::Warnf("Ignoring sample-text-whitelist due to error: {}", st.message());
    }
  }

  if (!o.binding.empty()) {
    Result<std::string> bound = ApplyBinding(
        o.binding, [](const bindings::Bindings& b) { return bindings::SetupNetNamespace(b); });
    if (!bound.ok()) log::Fatalf("{}", bound.status().message());
    o.binding = std::move(*bound);
  }

  // These clamps must run before ApplyDigestSettings, which relies on the clamped digest length.
  ClampDigestLength(o);
  ClampSampleSlots(o);
  if (Status st = ApplyDigestSettings(o); !st.ok()) log::Fatalf("{}", st.message());

  auto restriction = BuildCommentRestriction(o.query_comment_pattern);
  if (!restriction.ok()) log::Fatalf("{}", restriction.status().message());
  // Assigned once here, before any sampling task reads it through QueryCommentRestriction.
  MutableCommentRestriction() = std::move(*restriction);

  if (auto line = SamplingModeLine(o)) log::Printf("{}", *line);
  // The gateway is created only when samples may carry text.
  if (!o.security_gateway.empty() && !o.disable_sampling && !o.disable_sampling_text) {
    // The gateway keeps its own HTTP set-up: --dry-run does not mute it.
    agent.security_gateway =
        std::make_shared<SgClientGateway>(std::make_shared<sgclient::Client>(o.security_gateway, ""));
  }
  auto patterns = filter::PatternFilter::New(o.query_whitelist_pattern, o.query_blacklist_pattern);
  if (!patterns.ok()) log::Fatalf("{}", patterns.status().message());
  agent.patterns = std::move(*patterns);

  if (!o.credentials_file.empty()) {
    // host_type comes from the caller; the program passes "vitess".
    o.credentials_file = ExpandCredentialsFile(o.credentials_file, o.host_id, host_type);
  }

  // A ticker supplied by the caller is used so that the caller's clean-up can stop it.
  agent.ticker = hooks.ticker ? hooks.ticker : NewAgentTicker();
  return agent;
}

}  // namespace tw::metricagent
