/*
 * Builds the change callback: each call starts a separate named task that restarts with the given
 * reason, so the caller never waits on it; the restarter is held by shared copy.
 */
#include "agents/tw-vitess-metrics/debugvars/restart.h"

#include "core/sync/task.h"

namespace tw::debugvars {

SignificantChangeFn ProcessRestart(std::shared_ptr<restarter::Restarter> restarter) {
  return [restarter](const std::string& reason) {
    sync::StartTask("SignificantChange", [restarter, reason] { restarter->Restart(reason); });
  };
}

}  // namespace tw::debugvars
