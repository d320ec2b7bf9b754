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
#include "core/aggregator/task.h"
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

  // No connection bootstrap runs yet: nothing for the clean-up to wait on.
  queues->exited_connect_to_db->Raise();

  BlockForever();
}

}  // namespace
}  // namespace tw::vitessagent

int main(int argc, char** argv) {
  tw::common::RunCatchingPanic([&] { tw::vitessagent::Main(argc, argv); });
  return 0;
}
