/*
 * Gives every robust task one shared set of runner options, built on first use, and runs work
 * under the robust runner on a task of its own. GoRobust copies the options when it is called, so
 * a later change reaches only tasks started after it.
 */
#include "agents/common/robust.h"

#include <chrono>

#include "core/sync/task.h"
#include "log/log.h"

namespace tw::common {

sturdily::RunOptions& RobustOptions() {
  static sturdily::RunOptions* opts = [] {
    auto* o = new sturdily::RunOptions();  // never destroyed: tasks may outlive main
    o->RateLimit = 1.0;
    o->Timeout = std::chrono::seconds(5);
    o->RetryDelay = sync::Duration::zero();
    o->PrintStack = true;
    o->Logger = [](const std::string& text) { log::Warnln(text); };
    return o;
  }();
  return *opts;
}

std::shared_ptr<sync::Signal> GoRobust(const std::string& name, std::function<void()> work) {
  sturdily::RunOptions opts = RobustOptions();
  return sync::StartTask(name, [work = std::move(work), opts = std::move(opts)] {
    sturdily::Run(work, opts);
  });
}

}  // namespace tw::common
