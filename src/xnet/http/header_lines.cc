/*
 * Builds the response head one raw line at a time by updating a HeaderState. Each status line
 * starts a new block. Folded lines extend the last header, and a size bound applies to each block.
 * Only the first blank line after a status of 200 or more reports that the head is complete.
 */
#include "xnet/http/header_lines.h"

#include <string>

namespace tw::xnet {
namespace {

// Removes any mix of trailing CR and LF.
std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The three digits after the first space, or 0.
int StatusCode(std::string_view line) {
  // Reads at most three digits and stops at the first non-digit, so "HTTP/1.1 20x" gives 20 and a
  // missing code gives 0.
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string_view digits = line.substr(sp + 1, 3);
  int code = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    code = code * 10 + (c - '0');
  }
  return code;
}

// A field name is a token: no white space, no control character, not empty.
bool IsFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes up to and including space, as well as DEL, disqualify a name; this rejects "a\rb" and
    // " leading".
    if (u <= ' ' || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

// Resetting kept along with the headers makes the byte bound apply to each block separately, and
// it drops the headers of a 1xx block.
HeaderStep TakeHeaderLine(HeaderState& s, std::string_view raw) {
  std::string_view line = TrimLine(raw);
  if (line.rfind("HTTP/", 0) == 0) {
    // A status line starts a new header block (after any 1xx answer).
    s.head.headers.clear();
    s.kept = 0;
    s.got_status = true;
    s.head.status = StatusCode(line);
    return HeaderStep::kMore;
  }
  if (line.empty()) {
    // A blank line after a 1xx status, or before any status at all, only separates blocks. A
    // second blank line after a final status changes nothing.
    if (s.head.status >= 200 && !s.head_done) {
      s.head_done = true;
      return HeaderStep::kHeadDone;
    }
    return HeaderStep::kMore;
  }
  // A continuation needs an earlier header to extend; with none, the line falls through to the
  // name check, which refuses the leading blank.
  if ((line[0] == ' ' || line[0] == '\t') && !s.head.headers.empty()) {
    std::string_view more = TrimSpace(line);
    if (more.empty()) return HeaderStep::kMore;
    auto& v = s.head.headers.back().second;
    // The joining space is counted as well, except when the value is empty: after "X-B:", the line
    // "\tlater" adds 5 bytes.
    const std::size_t add = (v.empty() ? 0 : 1) + more.size();
    // The bound is checked before anything changes, so kept never exceeds kMaxHeaderBytes.
    if (s.kept + add > kMaxHeaderBytes) return HeaderStep::kTooLarge;
    if (!v.empty()) v.push_back(' ');
    v.append(more);
    s.kept += add;
    return HeaderStep::kMore;
  }
  // Lines that are not "name: value" are ignored.
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && IsFieldName(line.substr(0, colon))) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimSpace(line.substr(colon + 1));
    // Only the bytes of the name and the trimmed value count toward the bound; the colon and the
    // blanks do not.
    if (s.kept + name.size() + value.size() > kMaxHeaderBytes) return HeaderStep::kTooLarge;
    s.head.headers.emplace_back(std::string(name), std::string(value));
    s.kept += name.size() + value.size();
  }
  return HeaderStep::kMore;
}

}  // namespace tw::xnet
