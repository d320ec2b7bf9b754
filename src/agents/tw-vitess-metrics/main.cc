// Entry of tw-vitess-metrics: creates the queue table, registers the
// clean-up, configures the agent, starts the long-lived tasks in their fixed
// order and then parks for the life of the process. The process ends through
// the signal handler, a fatal exit or a restart on significant change.
#include <unistd.h>

#include "agents/common/fatal.h"
#include "agents/common/robust.h"
#include "agents/metricagent/configure.h"
#include "agents/metricagent/options.h"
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

void Main(int argc, char** argv) {
  // Stop signals are taken by one task with sigwait; every thread started
  // from here on inherits the blocked mask.
  signals::BlockStandardSignals();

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

  signals::SubscribeToSignificantChanges("SelfInterrupt", [] { signals::SelfInterrupt(); });

  sync::StartTask("GetMissedTicks", [queues, ticker, host = o.host_id] {
    polytick::GetMissedMultiticks(*queues->samples, host, kAgentName, {ticker});
  });

  queues->send_to_aggr_exited->TryRecv();  // the sender now owns the exit signal
  aggregator::AggregatorTaskConfig aggr;
  aggr.addresses = o.aggr_uri.items();
  aggr.binary = o.aggr_bin_proto;
  aggr.agent_name = kAgentName;
  common::GoRobust("SendToAggr", [queues, aggr] {
    aggregator::SendToAggregator(aggr, *queues->samples, *queues->send_to_aggr_exited);
  });

  sync::StartTask("GetApiTraffic", [queues, ticker, host = o.host_id] {
    apiclient::TrafficTaskConfig traffic;
    traffic.host_id = host;
    traffic.agent_name = kAgentName;
    apiclient::RunApiTraffic(traffic, ticker->Subscribe("GetApiTraffic"), *queues->samples);
  });

  // Connect to the Vitess endpoint, retrying with back-off until it answers
  // or the clean-up cancels the attempt.
  vitess::driver connector(o.binding_http);
  auto connected = metricagent::ConnectToDB(connector, {}, *queues->cancel_connect_to_db,
                                            ConnectServicesFromApi(),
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

  common::GoRobust("getDebugVars", [queues, ticker, db, tablet = *tablet, host = o.host_id] {
    auto sub = ticker->Subscribe("getDebugVars");
    debugvars::VarsTask task;
    task.hostId = host;
    task.jsonRequest = [db](const std::string& path, debugvars::Vars& target) {
      return db->JsonRequest(path, &target);
    };
    task.significantChange = debugvars::ProcessRestart();
    if (tablet) {
      debugvars::getDebugVarsVttablet(task, sub->C(), *queues->samples);
    } else {
      debugvars::getDebugVarsVtgate(task, sub->C(), *queues->samples);
    }
    sub->Unsubscribe();
  });

  BlockForever();
}

}  // namespace
}  // namespace tw::vitessagent

int main(int argc, char** argv) {
  tw::common::RunCatchingPanic([&] { tw::vitessagent::Main(argc, argv); });
  return 0;
}
