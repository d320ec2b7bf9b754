/*
 * fflush(nullptr) flushes every open output stream; _exit then ends the process without running
 * atexit handlers.
 */
#include "core/os/exit.h"

#include <unistd.h>

#include <cstdio>

namespace tw::os {

void ExitProcess(int code) {
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace tw::os
