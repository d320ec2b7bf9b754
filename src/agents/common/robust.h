// Long-lived tasks that survive their own failures.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/sync/signal.h"
#include "sturdily/sturdily.h"

namespace tw::common {

// The runner options every robust task uses. Written only by the start-up
// configuration step, before any robust task starts; read without a lock
// afterwards. Defaults: 1 failure/s, 5 s grace, stacks printed to the log at
// warning level, no retry delay.
sturdily::RunOptions& RobustOptions();

// Starts a task named `name` that runs `work` under the robust runner with
// RobustOptions(), and returns at once. The signal is raised when `work`
// finally returns normally.
std::shared_ptr<sync::Signal> GoRobust(const std::string& name, std::function<void()> work);

}  // namespace tw::common
