// Running a helper program to its end: an argument vector handed to the
// program as it stands (no command interpreter ever sees it), output
// collected up to a limit, and the program killed when its time is up.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/errors/errors.h"

namespace tw::os {

struct RunLimits {
  // The program and everything it started in its process group are killed
  // once this much time has passed since the start.
  std::chrono::milliseconds timeout{3000};
  // Standard output beyond this many bytes kills the program and fails the
  // run: a runaway program must not fill the agent's memory.
  std::size_t max_stdout = 1 << 20;
  // Standard error is collected only when asked for; bytes beyond the limit
  // are read and dropped, so they never fail the run.
  bool collect_stderr = false;
  std::size_t max_stderr = 64 << 10;
};

struct RunOutput {
  std::string out;
  std::string err;  // empty unless collect_stderr
};

// Runs `path` with `args` (the words after the program name, each passed as
// one argument). Standard input is /dev/null; standard error goes to
// /dev/null unless collected. The program starts in a process group of its
// own with no blocked signals.
//
// On failure the error carries the collected output in `partial` (when not
// null) and one of these texts:
//   "fork/exec <path>: <reason>"                     the program could not start
//                                                    (an argument holding a NUL byte
//                                                    is refused: "invalid argument")
//   "exit status <n>", "signal: <name>"              it failed by itself
//   "context deadline exceeded (signal: killed)"     the time was up (kind kTimeout)
//   "output exceeds <n> bytes (signal: killed)"      it wrote too much
Result<RunOutput> RunProgram(const std::string& path, const std::vector<std::string>& args,
                             const RunLimits& limits, RunOutput* partial = nullptr);

}  // namespace tw::os
