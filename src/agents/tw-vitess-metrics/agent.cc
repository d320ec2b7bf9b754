#include "agents/tw-vitess-metrics/agent.h"

#include "core/sync/task.h"

namespace tw::vitessagent {

Queues::Queues() {
  send_to_aggr_exited->TrySend(0);
  handle_samples_exited->TrySend(0);
  connect_to_db_exited->TrySend(0);
}

bool Cleanup(Queues& queues, const CleanupHooks& hooks, agentsignals::ProgressSlot& progress) {
  auto connection_severed = sync::StartTask("closeSniffer", [close = hooks.close_sniffer_link] {
    if (close) close();
  });

  progress.Set("ticker");
  if (hooks.stop_ticker) hooks.stop_ticker();
  queues.cancel_connect_to_db->Raise();
  if (hooks.wait_ticker_finished) hooks.wait_ticker_finished();

  if (hooks.close_digest_queue) hooks.close_digest_queue();
  if (hooks.close_samples) hooks.close_samples();

  progress.Set("sendToAggrExited");
  queues.send_to_aggr_exited->Recv();  // the token, a value, or the close

  progress.Set("connectionSevered");
  connection_severed->Wait();

  if (hooks.close_query_samples) hooks.close_query_samples();

  progress.Set("handleSamples");
  queues.handle_samples_exited->Recv();

  progress.Set("exitedConnectToDB");
  queues.connect_to_db_exited->Recv();  // the token or the close
  return true;
}

}  // namespace tw::vitessagent
