#include "agents/common/fatal.h"

#include <unistd.h>

#include <chrono>
#include <exception>

#include "core/os/exit.h"
#include "core/sync/clock.h"
#include "core/sync/task.h"
#include "sturdily/stack.h"

namespace tw::common {

namespace {

constexpr int kPanicExitCode = 125;
constexpr auto kWatchdogDelay = std::chrono::seconds(5);

// The fatal line names the process at every level that writes it, unlike
// ordinary records, which show the process id only from INFO up.
void WriteFatalLine(const std::string& text, const log::SourceLocation& where) {
  if (log::Level() < log::FATAL) return;
  log::OutputLine(fmt::format("[FATAL] pid[{}] {}", ::getpid(), text), where);
}

void StartWatchdog(int code) {
  sync::StartTask("fatal-watchdog", [code] {
    sync::Clock::Real().SleepFor(kWatchdogDelay);
    os::ExitProcess(code);
  });
}

[[noreturn]] void Panic(const std::string& what, const log::SourceLocation& where) {
  StartWatchdog(kPanicExitCode);
  std::string text = log::detail::JoinLine("PANIC:", what, sturdily::CallStack());
  try {
    WriteFatalLine(text, where);
  } catch (...) {
    // Nothing more to report; the status still says what happened.
  }
  os::ExitProcess(kPanicExitCode);
}

}  // namespace

namespace detail {

void FatalExit(int code, const std::string& text, const log::SourceLocation& where) {
  StartWatchdog(code);
  try {
    WriteFatalLine(text, where);
  } catch (...) {
    // The exit status is what matters now.
  }
  os::ExitProcess(code);
}

}  // namespace detail

void RunCatchingPanic(const std::function<void()>& fn, log::SourceLocation where) {
  sync::SetTaskFailureHandler([where](const std::string& task, const std::string& what) {
    Panic(fmt::format("{} (task {})", what, task), where);
  });
  try {
    fn();
  } catch (const std::exception& e) {
    Panic(e.what(), where);
  } catch (...) {
    Panic("unknown failure", where);
  }
}

}  // namespace tw::common
