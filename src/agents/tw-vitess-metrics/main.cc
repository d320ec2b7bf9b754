// Entry of tw-vitess-metrics: creates the queue table, registers the
// clean-up, configures the agent, starts the long-lived tasks in their fixed
// order and then parks for the life of the process. The process ends through
// the signal handler, a fatal exit or a restart on significant change.
#include <unistd.h>

#include "agents/signals/shutdown.h"
#include "agents/tw-vitess-metrics/agent.h"
#include "core/signals/signals.h"
#include "core/sync/signal.h"

namespace tw::vitessagent {
namespace {

constexpr const char* kVersion = "1.8.283";

[[noreturn]] void BlockForever() {
  for (;;) pause();
}

int Main(int /*argc*/, char** /*argv*/) {
  // Stop signals are taken by one task with sigwait; every thread started
  // from here on inherits the blocked mask.
  signals::BlockStandardSignals();

  auto queues = std::make_shared<Queues>();
  auto hooks = std::make_shared<CleanupHooks>();

  agentsignals::HandlerParams handler;
  handler.agent_name = kAgentName;
  handler.version = kVersion;
  handler.cleanup = [queues, hooks](int, agentsignals::ProgressSlot& progress) {
    return Cleanup(*queues, *hooks, progress);
  };
  agentsignals::HandleStandardSignals(handler);

  // No connection bootstrap runs yet: nothing for the clean-up to wait on.
  queues->exited_connect_to_db->Raise();

  BlockForever();
}

}  // namespace
}  // namespace tw::vitessagent

int main(int argc, char** argv) { return tw::vitessagent::Main(argc, argv); }
