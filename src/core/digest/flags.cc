/*
 * Converts the digest flag word to and from text: names of the set bits joined by " | ", or parsed
 * back from either a number or such names.
 */
#include "core/digest/flags.h"

#include <charconv>

namespace tw::digest {
namespace {

struct Named {
  SqlDigestFlags bit;
  std::string_view name;
};

// The order of the text form.
constexpr Named kNamed[] = {
    {kMssql, "mssql"},
    {kMysql, "mysql"},
    {kPgsql, "pgsql"},
    {kAnsiQuotes, "ansi_quotes"},
    {kStripSelectColumns, "strip_select_columns"},
    {kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
    {kStripInsertColumns, "strip_insert_columns"},
    {kStripUpdateColumns, "strip_update_columns"},
    {kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
    {kStripSelectTablesAlways, "strip_select_tables_always"},
    {kStripSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
    {kStripCaseAlways, "strip_case_always"},
    {kTruncateMultiStmt, "truncate_multi_stmt"},
    {kSpareHex, "spare_hex"},
};

// Removes only spaces; tabs and other white space stay and make a name unknown.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string FlagsString(SqlDigestFlags flags) {
  std::string out;
  for (const Named& n : kNamed) {
    if ((flags & n.bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += n.name;
  }
  return out;
}

Result<SqlDigestFlags> ParseFlags(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    int base = 10;
    // The 0x prefix counts only when something follows it, so "0x" alone is read as decimal and
    // fails on the trailing "x".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      text.remove_prefix(2);
      base = 16;
    }
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // Out-of-range values and trailing characters both fail; any value that fits in 32 bits is
    // accepted, named or not.
    if (ec != std::errc() || p != text.data() + text.size()) {
      return Status::Error("invalid digest flags: " + std::string(text), ErrorKind::kInvalid);
    }
    return static_cast<SqlDigestFlags>(v);
  }
  uint32_t v = 0;
  while (!text.empty()) {
    size_t bar = text.find('|');
    std::string_view name = Trim(text.substr(0, bar));
    text = bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1);
    // Empty pieces, as in "mysql||spare_hex" or a trailing "|", are skipped; an empty text yields
    // kNoFlags.
    if (name.empty()) continue;
    uint32_t bit = 0;
    for (const Named& n : kNamed) {
      if (n.name == name) bit = n.bit;
    }
    // The two unnamed bits are looked up here because kNamed, which also drives FlagsString,
    // leaves them out.
    if (name == "collect_comments") bit = kCollectComments;
    if (name == "no_length_limit") bit = kNoLengthLimit;
    if (bit == 0) {
      return Status::Error("unknown digest flag: " + std::string(name), ErrorKind::kInvalid);
    }
    v |= bit;
  }
  return static_cast<SqlDigestFlags>(v);
}

}  // namespace tw::digest
