/*
 * Takes the calling thread's return addresses with backtrace, turns them into text with
 * backtrace_symbols and replaces each mangled C++ name in a frame with its demangled form.
 */
#include "sturdily/stack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace tw::sturdily {

namespace {

// backtrace_symbols gives "module(mangled+0xoff) [0xaddr]"; the mangled name
// is replaced by its readable form when it can be demangled.
std::string Demangled(std::string_view frame) {
  std::size_t open = frame.find('(');
  std::size_t plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  // Without "(" followed by "+", or with nothing between them, as in "module(+0x1f)", there is no
  // name to demangle and the frame is kept.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return std::string(frame);
  std::string out(frame.substr(0, open + 1));
  out.append(name.get());
  out.append(frame.substr(plus));
  return out;
}

}  // namespace

std::string CallStack() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  // Stacks deeper than 64 frames are cut to the innermost 64.
  int n = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string out;
  // Starting at 1 skips CallStack's own frame. If backtrace_symbols fails, each frame prints as
  // "?".
  for (int i = 1; i < n; ++i) {
    if (symbols) {
      out.append(Demangled(symbols.get()[i]));
    } else {
      out.append("?");
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace tw::sturdily
