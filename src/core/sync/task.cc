#include "core/sync/task.h"

#include <pthread.h>

#include <thread>

namespace tw::sync {

std::shared_ptr<Signal> StartTask(const std::string& name, std::function<void()> fn) {
  auto done = std::make_shared<Signal>();
  std::thread t([name, fn = std::move(fn), done] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    struct RaiseOnExit {
      Signal& s;
      ~RaiseOnExit() { s.Raise(); }
    } raise{*done};
    fn();
  });
  t.detach();
  return done;
}

}  // namespace tw::sync
