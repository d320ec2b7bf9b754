// How a long-lived task reports its own health. The agent keeps one
// Reporter per task in its check-in table; a task only ever sees this
// interface, so it can run with a recording one in tests or with none.
//
//   health::ExitGuard guard(reporter);  // Exit on every way out
//   while (auto t = ticks.Recv()) { ...; reporter.Ok(); }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tw::health {

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Ok() = 0;
  virtual void Warn(std::string_view message) = 0;
  virtual void Error(std::string_view message) = 0;
  // The task runs but has not reached its working state yet.
  virtual void Unfinished(std::string_view message) = 0;
  // The task has ended. Called on every way out, also while a failure
  // unwinds; nothing may be reported after it.
  virtual void Exit() = 0;
};

// Starts the reporter of the task named `name`. Tasks that a robust runner
// restarts take a Starter, so each run reports through a fresh reporter.
using Starter = std::function<std::shared_ptr<Reporter>(const std::string& name)>;

// A reporter that keeps nothing, for tasks nobody watches.
Reporter& Discard();

// Calls Exit when the scope ends, normally or by an exception.
class ExitGuard {
 public:
  explicit ExitGuard(Reporter& reporter) : reporter_(reporter) {}
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
  // A reporter may throw on a second Exit, but never while unwinding.
  ~ExitGuard() noexcept(false) { reporter_.Exit(); }

 private:
  Reporter& reporter_;
};

}  // namespace tw::health
