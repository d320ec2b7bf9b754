// The agent's restart on a significant change of the watched process (its
// uptime went backwards: it restarted, so what the agent learnt at start-up
// may no longer hold). Subscribers learn of the restart; then the process
// ends and its supervisor starts it afresh.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tw::restarter {

class Restarter {
 public:
  // Registers (or replaces) the operation run when the agent restarts.
  void Subscribe(const std::string& name, std::function<void()> action);

  // Logs the reason, runs every subscriber on a task of its own and ends the
  // process with status 0 after 5 seconds. Never returns; a second restart
  // waits for the first to end the process.
  [[noreturn]] void Restart(const std::string& reason);

 private:
  std::mutex mu_;  // held from a restart until the process ends
  std::map<std::string, std::function<void()>> subscribers_;
};

}  // namespace tw::restarter
