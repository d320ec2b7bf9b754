// Starting a named task: one thread per long-lived task of the agent.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/sync/signal.h"

namespace tw::sync {

// Starts `fn` on a new detached thread named `name` (the first 15 bytes show
// in ps and debuggers). The returned signal is raised when `fn` has
// returned or thrown. An exception escaping `fn` is caught and handed to the
// task failure handler (wrap the function in the robust runner when it must
// survive its failures).
std::shared_ptr<Signal> StartTask(const std::string& name, std::function<void()> fn);

// Called on the failing task's thread with the task's name and the failure's
// text ("unknown failure" for a non-standard exception). The process's
// handler logs a "PANIC:" line and ends the process; it may also return, and
// the task then ends. Without one, a "PANIC:" line goes to standard error and
// the process aborts: a task must never vanish without a word.
using TaskFailureHandler = std::function<void(const std::string& task, const std::string& what)>;
void SetTaskFailureHandler(TaskFailureHandler handler);

}  // namespace tw::sync
