// The production restart of the variables task, kept apart from the sampling
// library so that tests and tools need not link the process-wide handlers.
#pragma once

#include <memory>

#include "agents/metricagent/restarter/restarter.h"
#include "agents/tw-vitess-metrics/debugvars/debug_vars.h"

namespace tw::debugvars {

// Starts a task that runs the agent's restart (it logs the reason and ends
// the process); returns at once.
SignificantChangeFn ProcessRestart(std::shared_ptr<restarter::Restarter> restarter);

}  // namespace tw::debugvars
