// Entry of tw-vitess-metrics: creates the queue table, registers the
// clean-up, configures the agent, starts the long-lived tasks in their fixed
// order and then parks for the life of the process. The process ends through
// the signal handler, a fatal exit or a restart on significant change.
#include <cstdlib>

#include <unistd.h>

#include "agents/checkin/checkin.h"
#include "agents/common/fatal.h"
#include "agents/common/interconnect/sniffer_link.h"
#include "agents/common/sendstuff/vars.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/features/agent_features.h"
#include "agents/metricagent/dyn_sample_text.h"
#include "agents/metricagent/service_api.h"
#include "agents/common/robust.h"
#include "agents/metricagent/configure.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/sample_text_white_list.h"
#include "agents/metricagent/sniffer/intake.h"
#include "agents/metricagent/samples.h"
#include "agents/queries/digest_queue.h"
#include "agents/tw-vitess-metrics/agent.h"
#include "agents/tw-vitess-metrics/config_init.h"
#include "agents/metricagent/connect/connect.h"
#include "agents/tw-vitess-metrics/debugvars/debug_vars.h"
#include "agents/metricagent/restarter/restarter.h"
#include "agents/tw-vitess-metrics/debugvars/restart.h"
#include "agents/tw-vitess-metrics/explain/handler.h"
#include "agents/tw-vitess-metrics/explain/setup.h"
#include "agents/tw-vitess-metrics/querylog/task.h"
#include "agents/dbagent/config.h"
#include "agents/tw-vitess-metrics/services.h"
#include "agents/tw-vitess-metrics/vitess/cluster.h"
#include "agents/tw-vitess-metrics/vitess/connect.h"
#include "api-client/traffic.h"
#include "agents/common/aggregator/task.h"
#include "core/uptime/uptime.h"
#include "agents/sys/bindings/bindings.h"
#include "log/log.h"
#include "agents/common/missedticks/missed_ticks.h"
#include "core/signals/signals.h"
#include "core/sync/task.h"
#include "xnet/url/url.h"

namespace tw::vitessagent {
namespace {

[[noreturn]] void BlockForever() {
  for (;;) pause();
}

// Runs `work` with a ticker subscription under `name` and leaves the ticker
// on every way out, so a task restarted by the robust runner subscribes
// afresh.
template <typename Work>
void WithSubscription(polytick::Ticker& ticker, const std::string& name, Work&& work) {
  auto sub = ticker.Subscribe(name);
  struct Leave {
    polytick::Subscriber& s;
    ~Leave() { s.Unsubscribe(); }
  } leave{*sub};
  work(*sub);
}

// The features every run registers, with the publisher started in between.
features::AgentFeatures initFeatures(const metricagent::Agent& agent) {
  const metricagent::Options& o = *agent.options;
  return features::RegisterAgentFeatures(
      *agent.features, features::AgentFeatureOptions::From(o),
      [ticker = agent.ticker, registry = agent.features, services = agent.services,
       host = o.host_id] {
        common::GoRobust("FeatureSendLoop", [ticker, registry, services, host] {
          WithSubscription(*ticker, "FeatureSendLoop", [&](polytick::Subscriber& sub) {
            registry->SendLoop(kAgentName, host, services.get(), sub.C());
          });
        });
      });
}

// The variables report: one batch, the descriptive variables of the page
// read at start-up, then the queue closes.
void StartHostVarsReport(const metricagent::Agent& agent,
                         std::shared_ptr<const nlohmann::json> page) {
  sync::StartTask("SendVarsToAPI", [ticker = agent.ticker, services = agent.services,
                                    checkins = agent.checkins, host = agent.options->host_id,
                                    page] {
    auto vars = std::make_shared<sync::Chan<sendstuff::Vars>>(10);
    sync::StartTask("parseHostVars", [vars, page] {
      sendstuff::Vars parsed = vitess::parseHostVars(*page);
      if (!parsed.empty()) vars->Send(std::move(parsed));
      vars->Close();
    });
    auto st = checkins->Start(std::string(sendstuff::kVarsTaskName));
    health::ExitGuard guard(*st);
    sendstuff::VarsTaskOptions opts;
    opts.health = st.get();
    constexpr bool kOnlyChanged = false;  // one batch: every variable goes
    sendstuff::SendVarsToAPI(*vars, *services, host, *ticker, kOnlyChanged, opts);
  });
}

// How the splitter and the statistics task report to their check-in state.
// The off-host query-log task: its own connection to the endpoint, the
// reader, the parser and the per-second statistics. The feature "Query
// Metrics" follows the splitter's check-in state. When the stream ends for
// good the agent shuts down through the signal path.
// `tags` (may be null) is the tag task's queue.
void StartQuerylogTask(const metricagent::Agent& agent, std::shared_ptr<Queues> queues,
                       bool tablet, const features::AgentFeatures& agent_features,
                       std::shared_ptr<dbagent::QueryTagQueue> tags) {
  // The tag-rate control, unless tagging is off from the start; its event
  // goes straight to the service.
  std::unique_ptr<dbagent::TagRateDetector> tag_rate;
  if (!agent.options->disable_tagging) {
    dbagent::TagRateOptions rate = dbagent::TagRateOptionsFromOptions(*agent.options);
    rate.events = agent.services;
    auto made = dbagent::TagRateDetector::New(std::move(rate));
    if (!made.ok()) log::Fatalf("{}", made.status().message());
    tag_rate = std::move(*made);
  }
  auto tag_rate_slot = std::make_shared<std::unique_ptr<dbagent::TagRateDetector>>(
      std::move(tag_rate));
  sync::StartTask("startMonitoringQuerylog", [queues, tablet, tags, tag_rate_slot,
                                              ticker = agent.ticker,
                                              checkins = agent.checkins,
                                              options = agent.options,
                                              connect_services = ConnectServicesFromApi(
                                                  agent, agent_features.db_connection),
                                              query_metrics = agent_features.query_metrics] {
    // The name only: its ticks are never read, but it holds the ticker's
    // finish until the splitter has drained.
    auto sub = ticker->DrySubscribe(dbagent::kSplitterTaskName);
    auto st = checkins->StartWithTimeout(dbagent::kSplitterTaskName, std::chrono::seconds(180));
    if (query_metrics) query_metrics->MirrorCheckin(*st);

    querylog::MonitorTask task;
    task.tablet = tablet;
    task.connect = [queues, connect_services, options]() {
      vitess::driver connector(options->binding_http, queues->cancel_connect_to_db.get());
      auto connected = metricagent::ConnectToDB(connector, {}, *queues->cancel_connect_to_db,
                                                connect_services,
                                                metricagent::SettingsFrom(*options));
      return connected ? std::any_cast<std::shared_ptr<vitess::vitessDB>>(connected->client)
                       : nullptr;
    };
    task.cancel = queues->cancel_connect_to_db;
    task.samples = queues->samples.get();
    task.splitter.metrics = dbagent::MetricsConfigFromOptions(*options);
    // Offered without waiting: a slow upload never holds up the statistics.
    task.splitter.tags = tags.get();
    task.splitter.tag_rate = std::move(*tag_rate_slot);
    task.splitter.health = st.get();
    // The sampling task sees what the splitter can offer without waiting:
    // digests of new families go to the digest queue, chosen executions to
    // sample delivery.
    dbagent::SampleStatsConfig sampling = dbagent::SampleStatsConfigFromOptions(*options);
    sampling.samples = queues->query_samples.get();
    task.splitter.sampling = [sampling, digests = queues->DigestQueue()](
                                 query::QueryEventQueue& events) mutable {
      sampling.digests = digests.get();
      dbagent::SampleStats(sampling, events);
    };
    task.interrupt = [] { signals::SelfInterrupt(); };
    task.timeout = querylog::StreamTimeoutFor(std::getenv(querylog::kTestStreamTimeoutVariable));
    if (task.timeout != querylog::kStreamTimeout) {
      log::Warnf("query-log stream time-out shortened to {} ms by the test setting {}",
                 task.timeout.count(), querylog::kTestStreamTimeoutVariable);
    }
    // The release range whose layout the watched process writes, or
    // "unknown (<N> fields)": a support case sees it without the log.
    task.layout_changed = [query_metrics](const std::string& layout) {
      if (query_metrics) query_metrics->SetAttribute("layout", layout);
    };
    querylog::StartMonitoringQuerylog(std::move(task));
    sub->Unsubscribe();
    st->Exit();
  });
}

// Off-host with --enable-query-tags: the tag task, which teaches the service
// which tags each query carries. It ends when the ticker stops; the
// statistics task only ever offers to its queue, so a tag task that has
// ended or stalls costs tags, never time.
std::shared_ptr<dbagent::QueryTagQueue> StartTagTask(const metricagent::Agent& agent,
                                                     std::shared_ptr<Queues> queues) {
  auto tags = std::make_shared<dbagent::QueryTagQueue>(dbagent::kQueryTagQueueSize);
  dbagent::TagsTask task = dbagent::TagsTaskFromOptions(*agent.options);
  task.agent_name = kAgentName;
  task.api = agent.services;
  task.reporter = std::make_shared<dbagent::ResultLogger>();
  common::GoRobust(dbagent::kProcessTagsTaskName, [task, tags, queues, ticker = agent.ticker,
                                                   checkins = agent.checkins]() mutable {
    auto st = checkins->Start(dbagent::kProcessTagsTaskName);
    health::ExitGuard guard(*st);
    task.samples = queues->samples.get();
    task.health = st.get();
    WithSubscription(*ticker, dbagent::kProcessTagsTaskName, [&](polytick::Subscriber& sub) {
      Status s = dbagent::ProcessTags(task, *tags, sub.C());
      if (!s.ok()) log::Fatalf("{}", s.message());
    });
  });
  log::Printf("Query Tags enabled");
  return tags;
}

// With plans on (on-host, --enable-explains): sample handling between the
// query-sample queue and delivery, which then reads the returned queue.
// The handler closes that queue when the query-sample queue has ended;
// delivery, ending after it, signals the clean-up. Plans off: the
// query-sample queue itself.
std::shared_ptr<metricagent::QuerySampleQueue> StartSampleHandling(
    const metricagent::Agent& agent, const std::shared_ptr<Queues>& queues,
    std::shared_ptr<vitess::vitessDB> db, std::shared_ptr<const nlohmann::json> vars,
    std::shared_ptr<features::Feature> feature) {
  const metricagent::Options& o = *agent.options;
  if (!o.enable_explains) return queues->query_samples;
  auto explained = std::make_shared<metricagent::QuerySampleQueue>(256);
  vitessexplain::HandlerConfig config;
  config.init = [db, vars] { return vitessexplain::initExplain(*db, *vars); };
  config.max_sample_slots =
      static_cast<std::uint64_t>(std::max<std::int64_t>(1, o.max_sample_slots));
  config.feature = std::move(feature);
  sync::StartTask(vitessexplain::kHandleSamplesTaskName,
                  [queues, explained, config, checkins = agent.checkins] {
                    auto st = checkins->Start(vitessexplain::kHandleSamplesTaskName);
                    health::ExitGuard guard(*st);
                    vitessexplain::handleSamples(config, *queues->query_samples, *explained);
                    explained->Close();
                  });
  return explained;
}

// Sample delivery from `input`: the last privacy rules, then one upload a
// second. `feature` (may be null) follows the task's check-in state.
void StartSampleDelivery(const metricagent::Agent& agent, std::shared_ptr<Queues> queues,
                         std::shared_ptr<metricagent::QuerySampleQueue> input,
                         std::shared_ptr<features::Feature> feature) {
  const metricagent::Options& o = *agent.options;
  metricagent::SampleRules rules;
  rules.disable_sampling = o.disable_sampling;
  rules.disable_sampling_text = o.disable_sampling_text;
  rules.dyn_sample_text = &metricagent::DynSampleText();
  rules.text_whitelisted = [](uint64_t id) { return metricagent::WhiteList().Get(id); };
  rules.comments_only = metricagent::QueryCommentRestriction().on;
  rules.comment_pattern = metricagent::QueryCommentRestriction().pattern;
  rules.pattern = agent.patterns;
  // The agent value lives as long as the process.
  rules.gateway = agent.security_gateway.get();
  queues->handle_samples_exited->TryRecv();  // the delivery task now owns the exit signal
  sync::StartTask(metricagent::kSendSamplesTaskName, [queues, input, rules, feature,
                                                      ticker = agent.ticker,
                                                      checkins = agent.checkins,
                                                      services = agent.services] {
    struct Done {
      sync::Chan<int>& c;
      ~Done() { c.Close(); }
    } done{*queues->handle_samples_exited};
    auto st = checkins->Start(metricagent::kSendSamplesTaskName);
    if (feature) feature->MirrorCheckin(*st);
    health::ExitGuard guard(*st);
    WithSubscription(*ticker, metricagent::kSendSamplesTaskName, [&](polytick::Subscriber& sub) {
      metricagent::SendQuerySamplesToAPI(*input, sub.C(), st.get(), rules,
                                         *services);
    });
  });
}

// On-host: the sniffer connects to the agent's socket and streams query
// samples into the query-sample queue. A new connection replaces the
// previous one; when a stream ends the link waits for the next.
void StartSnifferLink(const metricagent::Agent& agent, std::shared_ptr<Queues> queues,
                      interconnect::CtsCloser& closer) {
  const metricagent::Options& o = *agent.options;
  sniffer::IntakeOptions intake;
  intake.disable_sampling = o.disable_sampling;
  intake.dyn_sample_text = &metricagent::DynSampleText();
  interconnect::CommFunc collect = [queues, intake, start = agent.checkins->Starter()](
                                       interconnect::Conn& conn,
                                       interconnect::MulticloseSignal&) -> std::uint8_t {
    sniffer::FdSource source(conn.fd());
    sniffer::CollectQuerySamples(source, *queues->query_samples, intake, start);
    return interconnect::kCommRestart;
  };
  closer.Store(interconnect::ConnectToSniffer(
      interconnect::SnifferSocketPath(o.run_dir, kAgentName, o.host_id),
      agent.checkins->Starter(), {std::move(collect)}));
}

// Off-host: the digests of new query families go to the API.
void StartDigestQueue(const metricagent::Agent& agent, Queues& queues) {
  const metricagent::Options& o = *agent.options;
  queries::DigestQueueOptions dq;
  dq.queueSize = 2000;
  dq.lru_size = static_cast<uint32_t>(std::max<int64_t>(1, o.max_query_slots));
  dq.obfuscation = static_cast<int>(o.query_obfuscation);
  auto queue = std::make_shared<queries::DigestQueue>(dq, *agent.services,
                                                      agent.checkins->Starter());
  auto sub = agent.ticker->Subscribe("DigestQueue");
  queue->Start(sub->C(), [sub] { sub->Unsubscribe(); });
  queues.SetDigestQueue(queue);
}

void Main(int argc, char** argv) {
  // Stop signals are taken by one task with sigwait; every thread started
  // from here on inherits the blocked mask.
  signals::BlockStandardSignals();
  signals::BlockSignals(metricagent::kDynSampleTextSignals);

  auto queues = std::make_shared<Queues>();
  // The clean-up is complete before the start-up step installs the signal
  // handler: a stop signal during the start-up API calls must find it whole.
  auto ticker = metricagent::NewAgentTicker();
  auto sniffer_closer = std::make_shared<interconnect::CtsCloser>();
  CleanupHooks hooks;
  hooks.stop_ticker = [ticker] { ticker->Stop(); };
  hooks.close_sniffer = [sniffer_closer] { sniffer_closer->Close(); };
  hooks.wait_ticker_finished = [ticker] { ticker->FinishCh().Wait(); };
  hooks.close_samples = [queues] { queues->samples->Close(); };
  metricagent::StartupHooks startup;
  startup.ticker = ticker;
  startup.start_signal_tasks = [queues, hooks](const metricagent::Agent& agent) {
    metricagent::StartSignalTasks(agent, [queues, hooks](int, agentsignals::ProgressSlot& progress) {
      return Cleanup(*queues, hooks, progress);
    });
  };

  uptime::Process().Start();
  bindings::EnableNamespaces();
  const Configured configured = ConfigInit(argc, argv, startup);
  const metricagent::Agent& agent = configured.agent;
  const metricagent::Options& o = *agent.options;
  checkin::Checkin* const checkins = agent.checkins;
  const std::shared_ptr<metricagent::ServiceApi> services = agent.services;
  const std::shared_ptr<tags::Syncer> tag_syncer = metricagent::StartTagSyncer(agent);

  const features::AgentFeatures agent_features = initFeatures(agent);

  // A significant change of the watched process ends the agent through the
  // ordinary shutdown, so its exit line and clean-up are the usual ones.
  auto restarter = std::make_shared<restarter::Restarter>();
  restarter->Subscribe("SelfInterrupt", [] { signals::SelfInterrupt(); });

  common::GoRobust("SendLoop", [ticker, checkins, host = o.host_id, seed = o.api_token] {
    WithSubscription(*ticker, "SendLoop", [&](polytick::Subscriber& sub) {
      checkins->SendLoop(seed, host, sub.C());
    });
  });

  sync::StartTask("GetMissedTicks", [queues, ticker, checkins, host = o.host_id] {
    auto st = checkins->Start(std::string(polytick::kMissedTicksTask));
    polytick::GetMissedMultiticks(*queues->samples, host, kAgentName, {ticker},
                                  sync::Clock::Real(), *st);
  });

  queues->send_to_aggr_exited->TryRecv();  // the sender now owns the exit signal
  aggregator::AggregatorTaskConfig aggr;
  aggr.addresses = o.aggr_uri.items();
  aggr.binary = o.aggr_bin_proto;
  aggr.agent_name = kAgentName;
  aggr.health = checkins->Starter();
  common::GoRobust("SendToAggr", [queues, aggr] {
    aggregator::SendToAggregator(aggr, *queues->samples, *queues->send_to_aggr_exited);
  });

  sync::StartTask("GetApiTraffic", [queues, ticker, checkins, host = o.host_id] {
    auto st = checkins->Start(apiclient::kTrafficTaskName);
    apiclient::TrafficTaskConfig traffic;
    traffic.host_id = host;
    traffic.agent_name = kAgentName;
    traffic.health = st.get();
    apiclient::RunApiTraffic(traffic, ticker->Subscribe(apiclient::kTrafficTaskName),
                             *queues->samples);
  });

  sync::StartTask("sendEvents", [queues, ticker, checkins, services,
                                 period = o.event_resend_period] {
    eventreporter::AddCommonType(std::string(eventreporter::kDatabaseConnectionError));
    auto st = checkins->Start("sendEvents");
    health::ExitGuard guard(*st);
    WithSubscription(*ticker, "sendEvents", [&](polytick::Subscriber& sub) {
      eventreporter::ReportEvents(*services, *queues->events, sub.C(), period);
    });
  });

  if (!configured.offhost) StartSnifferLink(agent, queues, *sniffer_closer);

  // Connect to the Vitess endpoint, retrying with back-off until it answers
  // or the clean-up cancels the attempt.
  // Without the token a shutdown is already under way: the signal handler
  // ends the process.
  if (!queues->connect_to_db_exited->TryRecv()) BlockForever();
  vitess::driver connector(o.binding_http, queues->cancel_connect_to_db.get());
  auto connected = metricagent::ConnectToDB(
      connector, {}, *queues->cancel_connect_to_db,
      ConnectServicesFromApi(agent, agent_features.db_connection), metricagent::SettingsFrom(o));
  queues->connect_to_db_exited->Close();
  if (!connected) BlockForever();  // shutting down: the signal handler ends the process
  auto db = std::any_cast<std::shared_ptr<vitess::vitessDB>>(connected->client);

  // The variables page read here tells the program apart and feeds the
  // cluster registration, the role report and the variables report.
  nlohmann::json page;
  auto tablet = vitess::isTablet(*db, page);
  if (!tablet.ok()) {
    // The clean-up cancels the endpoint's requests: a stop right now is no
    // failure, and the signal handler ends the process.
    if (queues->cancel_connect_to_db->raised()) BlockForever();
    log::Fatalf("isTablet failed: {}", tablet.status().message());
  }
  const vitess::ClusterServices cluster = ClusterServicesFromApi(agent);
  vitess::registerCluster(cluster, page);
  const std::string role = vitess::sendClusterRole(cluster, *tablet, page);
  log::Printf("offhost={} ({}) vttablet={} role=({}) binding-http={}",
              o.enable_offhost.String(), configured.offhost, *tablet, role,
              xnet::url::RedactURL(o.binding_http));

  vitess::KeepHostVars(page);  // the command line stays: the plan set-up reads it
  auto host_vars = std::make_shared<const nlohmann::json>(std::move(page));
  StartSampleDelivery(
      agent, queues,
      StartSampleHandling(agent, queues, db, host_vars, agent_features.explain_samples),
      configured.offhost ? nullptr : agent_features.query_samples);
  if (configured.offhost) StartDigestQueue(agent, *queues);
  StartHostVarsReport(agent, host_vars);

  if (configured.offhost) {
    std::shared_ptr<dbagent::QueryTagQueue> tags;
    if (o.enable_query_tags) tags = StartTagTask(agent, queues);
    StartQuerylogTask(agent, queues, *tablet, agent_features, std::move(tags));
  }

  common::GoRobust("getDebugVars", [queues, ticker, checkins, db, restarter, tablet = *tablet,
                                    host = o.host_id, offhost = configured.offhost] {
    auto st = checkins->Start("getDebugVars");
    health::ExitGuard guard(*st);
    WithSubscription(*ticker, "getDebugVars", [&](polytick::Subscriber& sub) {
      debugvars::VarsTask task;
      task.host_id = host;
      task.health = st.get();
      // Only the variables the pass reads are decoded: a busy tablet's page
      // is mostly per-table counters.
      auto desc = std::make_shared<const debugvars::payloadDesc>(
          tablet ? debugvars::VttabletDesc() : debugvars::VtgateDesc());
      task.json_request = [db, desc](const std::string& path, debugvars::Vars& target) -> Status {
        Result<std::string> body = db->StringRequest(path);
        if (!body.ok()) return body.status();
        return debugvars::DecodeReadVariables(*body, *desc, target);
      };
      task.significant_change = debugvars::ProcessRestart(restarter);
      task.follows_querylog = offhost;
      if (tablet) {
        debugvars::getDebugVarsVttablet(task, sub.C(), *queues->samples);
      } else {
        debugvars::getDebugVarsVtgate(task, sub.C(), *queues->samples);
      }
    });
  });

  BlockForever();
}

}  // namespace
}  // namespace tw::vitessagent

int main(int argc, char** argv) {
  tw::common::RunCatchingPanic([&] { tw::vitessagent::Main(argc, argv); });
  return 0;
}
