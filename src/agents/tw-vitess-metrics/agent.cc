/*
 * Shuts the agent down in a fixed order, waiting on each task's exit before closing the input of
 * the next stage. Queues holds the channels shared with those tasks, including a digest queue that
 * may be replaced at any time and so is guarded by mu_. progress records each stage before its
 * wait.
 */
#include "agents/tw-vitess-metrics/agent.h"

#include "core/sync/task.h"

namespace tw::vitessagent {

Queues::Queues() {
  // TrySend leaves a token in each exit queue when it has room, so Cleanup's Recv on it returns
  // even if the task never ran.
  send_to_aggr_exited->TrySend(0);
  handle_samples_exited->TrySend(0);
  connect_to_db_exited->TrySend(0);
}

void Queues::SetDigestQueue(std::shared_ptr<queries::DigestQueue> queue) {
  std::lock_guard<std::mutex> lk(mu_);
  digest_queue_ = std::move(queue);
}

std::shared_ptr<queries::DigestQueue> Queues::DigestQueue() const {
  std::lock_guard<std::mutex> lk(mu_);
  return digest_queue_;
}

bool Cleanup(Queues& queues, const CleanupHooks& hooks, agentsignals::ProgressSlot& progress) {
  std::shared_ptr<sync::Signal> connection_severed;
  // Runs alongside the steps below and is waited on before query_samples closes.
  if (hooks.close_sniffer) connection_severed = sync::StartTask("connectionSevered", hooks.close_sniffer);
  progress.Set("ticker");
  if (hooks.stop_ticker) hooks.stop_ticker();
  queues.cancel_connect_to_db->Raise();
  if (hooks.wait_ticker_finished) hooks.wait_ticker_finished();

  // Null when no digest queue was set.
  if (auto digests = queues.DigestQueue()) digests->Close();
  if (hooks.close_samples) hooks.close_samples();

  progress.Set("sendToAggrExited");
  queues.send_to_aggr_exited->Recv();  // the token, a value, or the close

  progress.Set("connectionSevered");
  if (connection_severed) connection_severed->Wait();
  queues.query_samples->Close();

  progress.Set("handleSamples");
  queues.handle_samples_exited->Recv();

  progress.Set("exitedConnectToDB");
  queues.connect_to_db_exited->Recv();  // the token or the close
  return true;
}

}  // namespace tw::vitessagent
