#include "agents/tw-vitess-metrics/agent.h"

namespace tw::vitessagent {

Queues::Queues() {
  send_to_aggr_exited->TrySend(0);
  handle_samples_exited->TrySend(0);
  connect_to_db_exited->TrySend(0);
}

bool Cleanup(Queues& queues, const CleanupHooks& hooks, agentsignals::ProgressSlot& progress) {
  progress.Set("ticker");
  if (hooks.stop_ticker) hooks.stop_ticker();
  queues.cancel_connect_to_db->Raise();
  if (hooks.wait_ticker_finished) hooks.wait_ticker_finished();

  if (hooks.close_samples) hooks.close_samples();

  progress.Set("sendToAggrExited");
  queues.send_to_aggr_exited->Recv();  // the token, a value, or the close

  progress.Set("handleSamples");
  queues.handle_samples_exited->Recv();

  progress.Set("exitedConnectToDB");
  queues.connect_to_db_exited->Recv();  // the token or the close
  return true;
}

}  // namespace tw::vitessagent
