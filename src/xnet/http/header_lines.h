// The response head as libcurl hands it over, one raw line per call:
// status lines, header lines, folded continuations and the blank line that
// ends a block. Kept apart from the transfer so it can be tested and fuzzed
// on its own.
#pragma once

#include <cstddef>
#include <string_view>

#include "xnet/http/http.h"

namespace tw::xnet {

// Names and values kept for one block at most. libcurl bounds each line,
// not their number; a peer sending header lines for ever must cost the
// request, not the agent's memory.
inline constexpr std::size_t kMaxHeaderBytes = 256u << 10;  // 256 KiB

struct HeaderState {
  Response head;            // status and headers of the latest block
  bool got_status = false;  // a status line was seen
  bool head_done = false;   // a final (non-1xx) block has ended
  std::size_t kept = 0;     // bytes of names and values kept in head.headers
};

enum class HeaderStep {
  kMore,       // the line was taken in
  kHeadDone,   // the line ended the first final block: head is complete
  kTooLarge,   // the block went past kMaxHeaderBytes
};

// Takes in one raw line (with or without its CR LF).
HeaderStep TakeHeaderLine(HeaderState& s, std::string_view raw);

}  // namespace tw::xnet
