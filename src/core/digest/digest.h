// SQL digests: a canonical text per statement shape, in which literals are
// "?", case and white space are folded, comments are gone and value lists
// are collapsed. The query identifier of a digest is
// tw::ident::IDFromBytes(digest).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/flags.h"
#include "core/digest/settings.h"
#include "core/digest/tags.h"

namespace tw::digest {

struct DigestResult {
  std::string digest;
  std::string verb;
  std::vector<Tag> tags;      // in order of appearance, duplicates kept
  std::string comments;       // collected comment text (kCollectComments)
  bool truncated = false;     // the text was longer than the maximum length
};

// Digests `text`, which it takes over as its working buffer (the digest is
// written over it in place). `delimiters`, when exactly 2 bytes, overrides
// the tag delimiters for this call. Never fails and never touches memory
// outside the text, whatever the input. Safe to call from several threads;
// reads the process-wide settings.
DigestResult Digest(std::string text, SqlDigestFlags flags, std::string_view delimiters = {});

// The statement verb of a finished digest ("select", "insert", ...; empty
// when the digest does not start with one).
std::string GetVerb(std::string_view digest);

namespace internal {

// What one digest cost, for tests that check the scanner's bounds.
struct DigestStats {
  uint64_t work = 0;        // steps not bound to one input byte (group
                            // comparisons, placeholder back-tracking)
  uint64_t regex_work = 0;  // bytes handed to pattern matches
  uint64_t dropped = 0;     // writes refused for lack of room (never expected)
};
DigestResult DigestWithStats(std::string text, SqlDigestFlags flags, std::string_view delimiters,
                             DigestStats* stats);

}  // namespace internal
}  // namespace tw::digest
