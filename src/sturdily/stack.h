// The call stack of the calling thread as text, for failure reports.
#pragma once

#include <string>

namespace tw::sturdily {

// One frame per line, innermost first, without the frame of CallStack
// itself. Names are demangled where the binary exports them; other frames
// show as module+offset.
std::string CallStack();

}  // namespace tw::sturdily
