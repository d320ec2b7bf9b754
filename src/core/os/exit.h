// Ending the process.
#pragma once

namespace tw::os {

// Flushes standard streams and ends the process at once with `code`.
// Destructors of static objects do not run: other tasks may still be using
// them, and the agent's tasks are never joined.
[[noreturn]] void ExitProcess(int code);

}  // namespace tw::os
