/*
 * Runs each task on its own detached, named thread and raises the returned signal when the
 * function ends by any path. A failure escaping the function is passed to the process-wide
 * handler. With no handler set, a PANIC line goes to standard error and the process aborts.
 */
#include "core/sync/task.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

namespace tw::sync {
namespace {

std::mutex g_handler_mu;
TaskFailureHandler& Handler() {
  static auto* h = new TaskFailureHandler();  // never destroyed: detached tasks may outlive exit
  return *h;
}

void ReportFailure(const std::string& name, const std::string& what) {
  // The handler is copied under the lock and called outside it, so a handler may block or call
  // SetTaskFailureHandler without deadlocking.
  TaskFailureHandler handler;
  {
    std::lock_guard<std::mutex> lk(g_handler_mu);
    handler = Handler();
  }
  if (handler) {
    handler(name, what);
    return;
  }
  std::fprintf(stderr, "PANIC: %s (task %s)\n", what.c_str(), name.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void SetTaskFailureHandler(TaskFailureHandler handler) {
  std::lock_guard<std::mutex> lk(g_handler_mu);
  Handler() = std::move(handler);
}

std::shared_ptr<Signal> StartTask(const std::string& name, std::function<void()> fn) {
  auto done = std::make_shared<Signal>();
  std::thread t([name, fn = std::move(fn), done] {
    // Linux limits thread names to 16 bytes with the terminator, so the name is cut to 15.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    // The destructor raises the done signal after fn returns or after its failure has been
    // reported.
    struct RaiseOnExit {
      Signal& s;
      ~RaiseOnExit() { s.Raise(); }
    } raise{*done};
    try {
      fn();
    } catch (const std::exception& e) {
      ReportFailure(name, e.what());
    } catch (...) {
      ReportFailure(name, "unknown failure");
    }
  });
  // Detached, so callers join through the returned signal rather than the thread.
  t.detach();
  return done;
}

}  // namespace tw::sync
