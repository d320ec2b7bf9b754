// The flag word that steers one digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace tw::digest {

// An unsigned 32-bit bit set. Only kMysql, kSpareHex, kCollectComments and
// kNoLengthLimit change what Digest does; the other named bits exist as
// vocabulary of the text form and are ignored.
enum SqlDigestFlags : uint32_t {
  kNoFlags = 0,
  kMysql = 0x2,
  kPgsql = 0x4,
  kMssql = 0x8,
  kAnsiQuotes = 0x10,
  kStripSelectColumns = 0x20,
  kStripSelectColumnsOnTruncate = 0x40,
  kStripUpdateColumns = 0x80,
  kStripUpdateColumnsOnTruncate = 0x100,
  kStripInsertColumns = 0x200,
  kCollectComments = 0x1000,   // the comment handler collects comment bodies
  kSpareHex = 0x8000,          // only decimal runs in names become "?"
  kNoLengthLimit = 0x10000,    // the maximum digest length does not apply
  kTruncateMultiStmt = 0x20000,
  kStripSelectTablesAlways = 0x40000,
  kStripSelectTablesOnTruncate = 0x80000,
  kStripCaseAlways = 0x400000,
};

constexpr SqlDigestFlags operator|(SqlDigestFlags a, SqlDigestFlags b) {
  return static_cast<SqlDigestFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

// The names of the named bits that are set, in a fixed order, joined by
// " | "; unnamed bits (collect comments, no length limit) are not shown.
std::string FlagsString(SqlDigestFlags flags);

// Parses a flag word written as a number (decimal or 0x hex) or as names
// joined by "|" (spaces allowed), including the two unnamed bits under the
// names "collect_comments" and "no_length_limit".
Result<SqlDigestFlags> ParseFlags(std::string_view text);

}  // namespace tw::digest
