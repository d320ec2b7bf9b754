// Starting a named task: one thread per long-lived task of the agent.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/sync/signal.h"

namespace tw::sync {

// Starts `fn` on a new detached thread named `name` (the first 15 bytes show
// in ps and debuggers). The returned signal is raised when `fn` has
// returned or thrown; an exception escaping `fn` is not caught here (wrap
// the function in the robust runner when it must survive its failures).
std::shared_ptr<Signal> StartTask(const std::string& name, std::function<void()> fn);

}  // namespace tw::sync
