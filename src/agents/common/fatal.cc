#include "agents/common/fatal.h"

#include <unistd.h>

#include <exception>

#include "core/sync/task.h"
#include "sturdily/stack.h"

namespace tw::common {

namespace {

constexpr int kPanicExitCode = 125;

// The fatal line names the process at every level that writes it, unlike
// ordinary records, which show the process id only from INFO up. It is the
// process's last record (see log::ExitWithLine).
[[noreturn]] void ExitWithFatalLine(int code, const std::string& text,
                                    const log::SourceLocation& where) {
  if (log::Level() < log::FATAL) log::ExitQuietly(code);
  log::ExitWithLine(code, fmt::format("[FATAL] pid[{}] {}", ::getpid(), text), where);
}

[[noreturn]] void Panic(const std::string& what, const log::SourceLocation& where) {
  std::string text;
  try {
    text = log::detail::JoinLine("PANIC:", what, sturdily::CallStack());
  } catch (...) {
    text = "PANIC: " + what + "\n";
  }
  ExitWithFatalLine(kPanicExitCode, text, where);
}

}  // namespace

namespace detail {

void FatalExit(int code, const std::string& text, const log::SourceLocation& where) {
  ExitWithFatalLine(code, text, where);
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
