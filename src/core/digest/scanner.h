// The one-pass, in-place scanner behind Digest. Internal to the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/digest/settings.h"
#include "core/digest/tags.h"

namespace tw::digest::internal {

// State shared by every statement and subquery of one Digest call.
struct Shared {
  uint8_t* buf = nullptr;  // the working text
  size_t cap = 0;          // bytes of buf that may be written
  bool mysql = false;
  bool hex = true;          // hex runs inside names become "?"
  bool collect = false;     // collect comment text
  char nv = '=', pair = ' ';
  const SettingsView* settings = nullptr;
  std::vector<Tag>* tags = nullptr;
  std::string* comments = nullptr;
  uint64_t work = 0;        // scanner steps not bound to one input byte
  uint64_t regex_work = 0;  // bytes handed to pattern matches
  uint64_t dropped = 0;     // writes refused because the buffer was full
};

// What one statement (with the statements that follow it after ";") left.
struct Outcome {
  size_t out_len = 0;   // digest bytes, at the output offset given
  size_t consumed = 0;  // input bytes read, from the input offset given
  bool closed = false;  // a subquery ended at its own closing parenthesis
  bool stop = false;    // the INSERT column rule ended the digest
  bool truncated = false;
};

// Digests the `len` bytes of buf at `in` into buf at `out` (out <= in).
// `nested` marks a subquery; `level` counts the subqueries around it.
Outcome DigestStatements(Shared& sh, size_t in, size_t out, size_t len, bool nested, int level,
                         bool top);

}  // namespace tw::digest::internal
