// The agent's start-up configuration step: parse every source, validate and
// clamp the options, and turn them into process-wide settings.
//
// The program's own configInit does, in order:
//   SetUpConfig(AgentConfig());
//   RegisterProgramOptions(AgentConfig(), Flags());
//   ConfigureAgent(argc, argv, "vitess");
// and then applies its own checks. Everything here runs on the start-up
// task before any other task of the agent exists.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/checkin/checkin.h"
#include "agents/features/features.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/service_api.h"
#include "agents/metricagent/samples.h"
#include "agents/queryagent/filter/pattern.h"
#include "agents/sys/bindings/bindings.h"
#include "agents/tags/tags.h"
#include "agents/signals/shutdown.h"
#include "core/polytick/polytick.h"
#include "api-client/client.h"
#include "config/config.h"
#include "core/errors/errors.h"

namespace tw::metricagent {

// What the step hands to the entry, which owns it and passes each part to
// the tasks it starts. Nothing here is reachable any other way.
struct Agent {
  std::string name;     // the program's configuration name
  std::string version;  // its version text
  Options* options = nullptr;  // the parsed, clamped options (Flags())
  std::shared_ptr<apiclient::Client> api;
  // Every control-plane task's view of the service, over `api`.
  std::shared_ptr<ServiceApi> services;
  // The shared ticker every periodic task subscribes to by name.
  std::shared_ptr<polytick::Ticker> ticker;
  checkin::Checkin* checkins = nullptr;  // the task table
  features::Registry* features = nullptr;
  // The whitelist/blacklist filter on sample texts, from
  // --query-whitelist-pattern and --query-blacklist-pattern.
  std::shared_ptr<const filter::PatternFilter> patterns;
  // The security gateway's queries service: present only when sample texts
  // go to --security-gateway (neither sampling nor sample text disabled).
  std::shared_ptr<GatewayQueries> security_gateway;
};

// What the entry gives the step.
struct StartupHooks {
  // Starts the signal tasks (the run-time sample-text task and the stop
  // handler, see StartSignalTasks). Called as soon as the agent value
  // exists and before the start-up API calls, so that a stop signal during
  // those calls is handled; the entry starts the tasks, the step only says
  // when. May be absent (then no signal is handled).
  std::function<void(const Agent& agent)> start_signal_tasks;
  // The process's ticker, made by the caller so that its clean-up can stop
  // it; when null, the step makes one.
  std::shared_ptr<polytick::Ticker> ticker;
};

// Runs the whole step on AgentConfig() and Flags(). Conditions that cannot
// be met end the process: a fatal log line (status 1) or a fatal exit with
// its own status (3: no API token, 4: bad proxy or network set-up, 7: the
// configuration could not be fetched from the API). --help-secret and
// --license print and exit with status 0.
Agent ConfigureAgent(int argc, const char* const* argv, std::string_view host_type,
                     const StartupHooks& hooks = {});

// Starts the run-time sample-text signal task and installs the stop
// handler, which sends the shutdown event, runs `cleanup` (complete before
// this call and never changed after) and writes the exit line.
void StartSignalTasks(const Agent& agent,
                      std::function<bool(int signal, agentsignals::ProgressSlot& progress)> cleanup);

// A ticker of the agent's kind: 1-second period aligned to whole seconds.
std::shared_ptr<polytick::Ticker> NewAgentTicker();

// Starts the host-tag synchroniser with the --host-tags set; tag sources
// register with it.
std::shared_ptr<tags::Syncer> StartTagSyncer(const Agent& agent);

// Whether samples are restricted to query comments, and to which part.
struct CommentRestriction {
  bool on = false;
  std::shared_ptr<const RE2> pattern;  // null: every comment
};
const CommentRestriction& QueryCommentRestriction();

// True while full sample text has been enabled at run time.
std::atomic<bool>& DynSampleText();

// The pieces of the step, each usable on its own.

// Sample lengths outside 1..63488 become 63488; the important length is
// never below the plain one.
void ClampSampleLengths(Options& o);
// Digest lengths outside 1..65000 (so also -1) become 65000.
void ClampDigestLength(Options& o);
// --max-sample-slots sizes the sampling sketches: above the largest size a
// sketch supports it becomes that size, with a warning, so that sampling
// starts later instead of ending the agent. Zero or less stays (it turns the
// probability filter off).
void ClampSampleSlots(Options& o);
// Replaces %h by the host id and %t by the host type.
std::string ExpandCredentialsFile(std::string_view path, std::uint64_t host_id,
                                  std::string_view host_type);
// "file", "syslog" or "stderr"; anything else: illegal value for --log-type: x.
Status CheckLogType(std::string_view type);
// Hands the digest length limit, tag delimiters and blacklist, column-strip
// and literal-protection patterns to the digest settings; the error is the
// line the agent stops with.
Status ApplyDigestSettings(const Options& o);
// "" is off, "*" is every comment, anything else a compiled pattern.
Result<CommentRestriction> BuildCommentRestriction(std::string_view pattern);
// The information line that describes the sampling mode, if any.
std::optional<std::string> SamplingModeLine(const Options& o);
// Applies configuration fetched from the API: options set by any other source
// keep their values, and --dyn-sample-text can never be changed this way.
void ApplyFetchedConfig(config::Config& cfg, Options& o, const config::Settings& fetched);
// The configuration as reported to the API: sensitive values and options
// named secret-* are sent as "secret" unless empty.
config::CurrentOptions ReportableConfig(const config::Config& cfg);
// The configuration in the form the API's configuration report takes.
std::map<std::string, apiclient::ConfigElem> ConfigReport(const config::CurrentOptions& current);
// --binding: the text parsed as bindings (literal addresses only); when it
// yields some, the namespace they name is set up with `setup`, and the
// result is the bound addresses joined by ",". A text that yields none is
// returned unchanged, unless it names a container: then, as when `setup`
// fails, the error is the line the agent stops with ("invalid binding
// namespace <text>").
Result<std::string> ApplyBinding(std::string_view text,
                                 const std::function<Status(const bindings::Bindings&)>& setup);
// "<name> version <v> on host <id> starting (binding <b>), sending to [a b] and <api>".
std::string StartingLine(const config::Config& cfg, const Options& o);

}  // namespace tw::metricagent
