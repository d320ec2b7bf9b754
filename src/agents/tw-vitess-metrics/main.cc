// Entry of tw-vitess-metrics: creates the queue table, registers the
// clean-up, configures the agent, starts the long-lived tasks in their fixed
// order and then parks for the life of the process. The process ends through
// the signal handler, a fatal exit or a restart on significant change.
#include <unistd.h>

#include "agents/checkin/checkin.h"
#include "agents/common/fatal.h"
#include "agents/common/sendstuff/vars.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/features/agent_features.h"
#include "agents/metricagent/dyn_sample_text.h"
#include "agents/metricagent/service_api.h"
#include "agents/common/robust.h"
#include "agents/metricagent/configure.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/sample_text_white_list.h"
#include "agents/metricagent/samples.h"
#include "agents/queries/digest_queue.h"
#include "agents/tw-vitess-metrics/agent.h"
#include "agents/tw-vitess-metrics/config_init.h"
#include "agents/metricagent/connect/connect.h"
#include "agents/tw-vitess-metrics/debugvars/debug_vars.h"
#include "agents/tw-vitess-metrics/debugvars/restart.h"
#include "agents/tw-vitess-metrics/services.h"
#include "agents/tw-vitess-metrics/vitess/cluster.h"
#include "agents/tw-vitess-metrics/vitess/connect.h"
#include "api-client/traffic.h"
#include "core/aggregator/task.h"
#include "core/uptime/uptime.h"
#include "log/log.h"
#include "core/polytick/missed_ticks.h"
#include "core/signals/signals.h"
#include "core/sync/task.h"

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

// A task's check-in state as the task packages want to see it.
class StateUpdates final : public sendstuff::CheckinUpdates,
                           public debugvars::Checkin,
                           public aggregator::CheckinState {
 public:
  explicit StateUpdates(std::shared_ptr<checkin::State> st) : st_(std::move(st)) {}
  void Ok() override { st_->Ok(); }
  void Error(std::string_view message) override { st_->Error(message); }
  void Error(const std::string& message) override { st_->Error(message); }
  void Exit() override { st_->Exit(); }
  checkin::State& state() { return *st_; }

 private:
  std::shared_ptr<checkin::State> st_;
};

// The features every run registers, with the publisher started in between.
features::AgentFeatures initFeatures(std::shared_ptr<polytick::Ticker> ticker) {
  const metricagent::Options& o = metricagent::Flags();
  return features::RegisterAgentFeatures(
      features::Default(), features::AgentFeatureOptions::From(o),
      [ticker, host = o.host_id] {
        common::GoRobust("FeatureSendLoop", [ticker, host] {
          WithSubscription(*ticker, "FeatureSendLoop", [host](polytick::Subscriber& sub) {
            features::Default().SendLoop(kAgentName, host, metricagent::Services(), sub.C());
          });
        });
      });
}

// The variables report: one batch, the descriptive variables of the page
// read at start-up, then the queue closes.
void StartHostVarsReport(std::shared_ptr<polytick::Ticker> ticker, std::uint64_t host) {
  sync::StartTask("SendVarsToAPI", [ticker, host] {
    auto vars = std::make_shared<sync::Chan<sendstuff::Vars>>(10);
    sync::StartTask("parseHostVars", [vars] {
      auto snapshot = vitess::HostVarsSnapshot();
      if (snapshot) {
        sendstuff::Vars parsed = vitess::parseHostVars(*snapshot);
        if (!parsed.empty()) vars->Send(std::move(parsed));
      }
      vars->Close();
    });
    StateUpdates st(checkin::Default().Start(std::string(sendstuff::kVarsTaskName)));
    checkin::ExitGuard guard(st.state());
    sendstuff::VarsTaskOptions opts;
    opts.checkin = &st;
    sendstuff::SendVarsToAPI(*vars, *metricagent::Services(), host, *ticker, false, opts);
  });
}

// Sample delivery: the last privacy rules, then one upload a second.
// `feature` (may be null) follows the task's check-in state.
void StartSampleDelivery(Queues& queues, CleanupHooks& hooks,
                         std::shared_ptr<polytick::Ticker> ticker, const metricagent::Options& o,
                         std::shared_ptr<features::Feature> feature) {
  metricagent::SampleRules rules;
  rules.disableSampling = o.disable_sampling;
  rules.disableSamplingText = o.disable_sampling_text;
  rules.dynSampleText = &metricagent::DynSampleText();
  rules.textWhitelisted = [](uint64_t id) { return metricagent::WhiteList().Get(id); };
  rules.commentsOnly = metricagent::QueryCommentRestriction().on;
  rules.commentPattern = metricagent::QueryCommentRestriction().pattern;
  rules.pattern = metricagent::QueryPatternFilter();
  rules.gateway = metricagent::SecurityGateway().get();  // process-lifetime
  auto samples = queues.query_samples;
  auto exited = queues.handle_samples_exited;
  hooks.close_query_samples = [samples] { samples->Close(); };
  exited->TryRecv();  // the delivery task now owns the exit signal
  sync::StartTask(metricagent::kSendSamplesTaskName, [ticker, samples, exited, rules, feature] {
    struct Done {
      sync::Chan<int>& c;
      ~Done() { c.Close(); }
    } done{*exited};
    auto st = checkin::Default().Start(metricagent::kSendSamplesTaskName);
    if (feature) feature->MirrorCheckin(*st);
    checkin::ExitGuard guard(*st);
    WithSubscription(*ticker, metricagent::kSendSamplesTaskName, [&](polytick::Subscriber& sub) {
      metricagent::SendQuerySamplesToAPI(*samples, sub.C(), st.get(), rules,
                                         *metricagent::Services());
    });
  });
}

// Off-host: the digests of new query families go to the API.
void StartDigestQueue(Queues& queues, CleanupHooks& hooks, std::shared_ptr<polytick::Ticker> ticker,
                      const metricagent::Options& o) {
  queries::DigestQueueOptions dq;
  dq.queueSize = 2000;
  dq.lruSize = static_cast<uint32_t>(std::max<int64_t>(1, o.max_query_slots));
  dq.obfuscation = static_cast<int>(o.query_obfuscation);
  auto queue = std::make_shared<queries::DigestQueue>(dq, *metricagent::Services(),
                                                      &checkin::Default());
  auto sub = ticker->Subscribe("DigestQueue");
  queue->Start(sub->C(), [sub] { sub->Unsubscribe(); });
  queues.digest_queue = queue;
  hooks.close_digest_queue = [queue] { queue->Close(); };
}

void Main(int argc, char** argv) {
  // Stop signals are taken by one task with sigwait; every thread started
  // from here on inherits the blocked mask.
  signals::BlockStandardSignals();
  signals::BlockSignals(metricagent::kDynSampleTextSignals);

  auto queues = std::make_shared<Queues>();
  auto hooks = std::make_shared<CleanupHooks>();
  metricagent::StartupHooks startup;
  startup.cleanup = [queues, hooks](int, agentsignals::ProgressSlot& progress) {
    return Cleanup(*queues, *hooks, progress);
  };

  uptime::Process().Start();
  ConfigInit(argc, argv, startup);
  const metricagent::Options& o = metricagent::Flags();
  auto ticker = metricagent::GlobalTicker();

  hooks->stop_ticker = [ticker] { ticker->Stop(); };
  hooks->wait_ticker_finished = [ticker] { ticker->FinishCh().Wait(); };
  hooks->close_samples = [queues] { queues->samples->Close(); };
  const features::AgentFeatures agent_features = initFeatures(ticker);

  signals::SubscribeToSignificantChanges("SelfInterrupt", [] { signals::SelfInterrupt(); });

  common::GoRobust("SendLoop", [ticker, host = o.host_id, seed = o.api_token] {
    WithSubscription(*ticker, "SendLoop", [&](polytick::Subscriber& sub) {
      checkin::Default().SendLoop(seed, host, sub.C());
    });
  });

  sync::StartTask("GetMissedTicks", [queues, ticker, host = o.host_id] {
    auto st = checkin::Default().Start(std::string(polytick::kMissedTicksTask));
    polytick::CheckinHooks hooks;
    hooks.alive = [st] { st->Ok(); };
    hooks.exited = [st] { st->Exit(); };
    polytick::GetMissedMultiticks(*queues->samples, host, kAgentName, {ticker},
                                  sync::Clock::Real(), hooks);
  });

  queues->send_to_aggr_exited->TryRecv();  // the sender now owns the exit signal
  aggregator::AggregatorTaskConfig aggr;
  aggr.addresses = o.aggr_uri.items();
  aggr.binary = o.aggr_bin_proto;
  aggr.agent_name = kAgentName;
  aggr.checkin = [](const std::string& name) {
    return std::make_unique<StateUpdates>(checkin::Default().Start(name));
  };
  common::GoRobust("SendToAggr", [queues, aggr] {
    aggregator::SendToAggregator(aggr, *queues->samples, *queues->send_to_aggr_exited);
  });

  sync::StartTask("GetApiTraffic", [queues, ticker, host = o.host_id] {
    auto st = checkin::Default().Start(apiclient::kTrafficTaskName);
    apiclient::TrafficTaskConfig traffic;
    traffic.host_id = host;
    traffic.agent_name = kAgentName;
    traffic.checkin.ok = [st] { st->Ok(); };
    traffic.checkin.exit = [st] { st->Exit(); };
    apiclient::RunApiTraffic(traffic, ticker->Subscribe(apiclient::kTrafficTaskName),
                             *queues->samples);
  });

  sync::StartTask("sendEvents", [queues, ticker, period = o.event_resend_period] {
    eventreporter::AddCommonType(std::string(eventreporter::kDatabaseConnectionError));
    auto st = checkin::Default().Start("sendEvents");
    checkin::ExitGuard guard(*st);
    WithSubscription(*ticker, "sendEvents", [&](polytick::Subscriber& sub) {
      eventreporter::ReportEvents(*metricagent::Services(), *queues->events, sub.C(), period);
    });
  });

  // Connect to the Vitess endpoint, retrying with back-off until it answers
  // or the clean-up cancels the attempt.
  vitess::driver connector(o.binding_http);
  auto connected = metricagent::ConnectToDB(connector, {}, *queues->cancel_connect_to_db,
                                            ConnectServicesFromApi(agent_features.db_connection),
                                            metricagent::SettingsFromFlags());
  queues->exited_connect_to_db->Raise();
  if (!connected) BlockForever();  // shutting down: the signal handler ends the process
  auto db = std::any_cast<std::shared_ptr<vitess::vitessDB>>(connected->client);

  auto tablet = vitess::isTablet(*db);
  if (!tablet.ok()) log::Fatalf("isTablet failed: {}", tablet.status().message());
  const vitess::ClusterServices cluster = ClusterServicesFromApi(o.host_id);
  vitess::registerCluster(cluster);
  const std::string role = vitess::sendClusterRole(cluster, *tablet);
  log::Printf("offhost={} ({}) vttablet={} role=({}) binding-http={}",
              o.enable_offhost.String(), OffHost(), *tablet, role, o.binding_http);

  StartSampleDelivery(*queues, *hooks, ticker, o,
                      OffHost() ? nullptr : agent_features.query_samples);
  if (OffHost()) StartDigestQueue(*queues, *hooks, ticker, o);
  StartHostVarsReport(ticker, o.host_id);

  common::GoRobust("getDebugVars", [queues, ticker, db, tablet = *tablet, host = o.host_id] {
    StateUpdates st(checkin::Default().Start("getDebugVars"));
    checkin::ExitGuard guard(st.state());
    WithSubscription(*ticker, "getDebugVars", [&](polytick::Subscriber& sub) {
      debugvars::VarsTask task;
      task.hostId = host;
      task.checkin = &st;
      task.jsonRequest = [db](const std::string& path, debugvars::Vars& target) {
        return db->JsonRequest(path, &target);
      };
      task.significantChange = debugvars::ProcessRestart();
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
