// The agent's queue table and its ordered clean-up.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agents/metricagent/samples.h"
#include "agents/queries/digest_queue.h"
#include "agents/signals/shutdown.h"
#include "api-client/records.h"
#include "core/sync/chan.h"
#include "core/telemetry/telemetry.h"
#include "core/sync/signal.h"

namespace tw::vitessagent {

inline constexpr const char* kAgentName = "tw-vitess-metrics";
inline constexpr const char* kHostTypeName = "vitess";

// Queues and signals that connect the long-lived tasks. Created by the entry
// before anything else runs; each queue is closed by its one writer or by
// the clean-up.
struct Queues {
  // Metric samples from every producer to the aggregator sender.
  std::shared_ptr<sync::Chan<telemetry::Sample>> samples =
      std::make_shared<sync::Chan<telemetry::Sample>>(400);
  // Events handed to the event reporter; nothing in this program writes it.
  std::shared_ptr<sync::Chan<apiclient::Event>> events =
      std::make_shared<sync::Chan<apiclient::Event>>(40);
  // Query samples to sample delivery.
  std::shared_ptr<metricagent::QuerySampleQueue> query_samples =
      std::make_shared<metricagent::QuerySampleQueue>(256);
  // Each holds one token from creation: the entry takes it back right before
  // it starts the task that will signal its end here, so a shutdown that
  // comes earlier does not wait for a task that never started.
  std::shared_ptr<sync::Chan<int>> send_to_aggr_exited = std::make_shared<sync::Chan<int>>(1);
  std::shared_ptr<sync::Chan<int>> handle_samples_exited = std::make_shared<sync::Chan<int>>(1);
  // Closed by the clean-up: connection attempts give up.
  std::shared_ptr<sync::Signal> cancel_connect_to_db = std::make_shared<sync::Signal>();
  // Holds one token from creation, like the sender's exit queue: the entry
  // takes it right before the connection bootstrap and closes the queue
  // when the bootstrap has returned. A shutdown during the start-up calls
  // takes the token itself, and the entry then never connects.
  std::shared_ptr<sync::Chan<int>> connect_to_db_exited = std::make_shared<sync::Chan<int>>(1);

  Queues();

  // The digest upload queue, made after the connection in off-host mode
  // (null before and in on-host mode); the sampling task reports to it. Set
  // once by the entry, read by the clean-up on the signal handler's task.
  void SetDigestQueue(std::shared_ptr<queries::DigestQueue> queue);
  std::shared_ptr<queries::DigestQueue> DigestQueue() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<queries::DigestQueue> digest_queue_;
};

// The steps of the clean-up that belong to services the entry owns; each is
// optional. The entry fills them all in before the signal handler is
// installed and never changes them after, so the clean-up needs no lock.
struct CleanupHooks {
  std::function<void()> stop_ticker;  // subscribers see their tick queues close
  std::function<void()> wait_ticker_finished;
  std::function<void()> close_samples;
  // Stops the sniffer link and waits until its intake has returned; runs
  // in its own task from the start of the clean-up, and the query-sample
  // queue closes only after it (the intake writes that queue).
  std::function<void()> close_sniffer;
};

// Runs the ordered clean-up, writing into `progress` what it waits for.
// Returns true when it completed.
bool Cleanup(Queues& queues, const CleanupHooks& hooks, agentsignals::ProgressSlot& progress);

}  // namespace tw::vitessagent
