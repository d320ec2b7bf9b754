// Ending the process on conditions the agent cannot live with: a last log
// line, then a given exit status. The line is the last record the process
// writes, and a watchdog ends the process with the same status 5 seconds
// later should writing it block (see log::ExitWith).
//
// The line is written at FATAL as "[FATAL] pid[N] <text>" and only when the
// log level is at least FATAL; the exit happens regardless. The source
// position shown (at the SOURCE level) is the caller's.
//
// Exit statuses in use: 2 no database connection, 3 missing API token,
// 4 bad proxy or network set-up, 5 another instance holds the lock,
// 7 configuration fetch failed, 125 a failure escaped the entry task.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"

namespace tw::common {

namespace detail {
[[noreturn]] void FatalExit(int code, const std::string& text, const log::SourceLocation& where);

template <typename... Args>
std::string JoinLine(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return "\n";
  } else {
    return log::detail::JoinLine(args...);
  }
}
}  // namespace detail

// Joins the operands with blanks, ends the line, logs it and exits with
// `code`:  common::Fatalln(3, "api-token flag required.");
template <typename... Args>
struct Fatalln {
  [[noreturn]] Fatalln(int code, const Args&... args,
                       log::SourceLocation where = log::SourceLocation::current()) {
    detail::FatalExit(code, detail::JoinLine(args...), where);
  }
};
template <typename... Args>
Fatalln(int, const Args&...) -> Fatalln<Args...>;

// Formats with {fmt} syntax, logs and exits with `code`.
template <typename... Args>
[[noreturn]] void Fatalf(int code, log::FormatFor<Args...> f, Args&&... args) {
  detail::FatalExit(code, fmt::format(f.str, std::forward<Args>(args)...), f.where);
}

// Runs the entry task's function. If a failure escapes it, logs
// "PANIC: <failure> <call stack>" as a fatal line and exits with status 125.
// From then on a failure escaping any task started with sync::StartTask
// ends the process the same way, its text naming the task.
void RunCatchingPanic(const std::function<void()>& fn,
                      log::SourceLocation where = log::SourceLocation::current());

}  // namespace tw::common
