/*
 * Turns the two run-time signals into changes of the shared sample-text flag and of the "Query
 * Samples" feature. StartDynSampleTextTask passes each received signal to
 * HandleDynSampleTextSignal, together with the process-wide flag and registry.
 */
#include "agents/metricagent/dyn_sample_text.h"

#include "agents/features/agent_features.h"
#include "agents/metricagent/configure.h"
#include "core/signals/signals.h"
#include "log/log.h"

namespace tw::metricagent {

using features::ServiceState;
using features::ServiceStateSeverity;

void HandleDynSampleTextSignal(int signal, bool allowed, std::atomic<bool>& flag,
                               features::Registry& registry) {
  // Signals still arrive when the operator has not allowed this, but then neither the flag nor the
  // feature moves.
  if (!allowed) return;
  auto samples = registry.Find(features::kQuerySamples);
  if (signal == kResetDynSampleText) {
    log::Printf("Resetting dyn sample text");
    flag.store(false);
    if (samples) {
      // Overriding Ok with Initializing makes a later Ok from the sample task show as
      // Initializing, until an enable signal arrives.
      samples->OverrideOkState(ServiceState::kInitializing, ServiceStateSeverity::kDefault, "");
      samples->SetState(ServiceState::kInitializing);
      samples->SetAttribute("dyn", "allowed");
    }
  } else if (signal == kEnableDynSampleText) {
    log::Printf("Enabling dyn sample text");
    if (samples) {
      // Per the tests, this override lets a later Ok show as Ok again.
      samples->OverrideOkState(ServiceState::kUninitialized, ServiceStateSeverity::kDefault, "");
      samples->SetState(ServiceState::kInitializing);
      samples->SetAttribute("dyn", "enabled");
    }
    flag.store(true);
  }
}

void StartDynSampleTextTask(bool allowed) {
  signals::WatchSignals(kDynSampleTextSignals, [allowed](int signal) {
    // Only the two watched signals reach here, and any other value would match neither branch.
    HandleDynSampleTextSignal(signal, allowed, DynSampleText(), features::Default());
  });
}

}  // namespace tw::metricagent
