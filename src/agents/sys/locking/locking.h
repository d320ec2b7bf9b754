// The process lock: only one agent runs per host and name.
#pragma once

#include <string>

#include "core/errors/errors.h"

namespace tw::locking {

// Takes an exclusive, non-blocking lock on the open file `fd`.
Status LockFileNoBlock(int fd);

// Creates `dir` (mode 0755, with parents; a failure is fatal: "error
// creating locking directory (%s): %s"), opens or creates dir/name (mode
// 0400), keeps it open for the life of the process and locks it. An error
// means another process holds the lock or the file cannot be opened.
Status LockProcess(const std::string& dir, const std::string& name);

// True when "__TW_SUPERVISOR" is set to a non-empty value: the supervisor
// already guarantees a single instance.
bool IsSupervisorChild();

}  // namespace tw::locking
