#include "agents/tw-vitess-metrics/debugvars/restart.h"

#include "core/signals/signals.h"
#include "core/sync/task.h"

namespace tw::debugvars {

SignificantChangeFn ProcessRestart() {
  return [](const std::string& reason) {
    sync::StartTask("SignificantChange", [reason] { signals::SignificantChange(reason); });
  };
}

}  // namespace tw::debugvars
