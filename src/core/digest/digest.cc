/*
 * Turns SQL text into a digest by handing the string's bytes to the scanner as one in-place
 * buffer, shrinking the string to the written length and reading the verb from the result. Digest
 * and DigestWithStats share Run and differ only in whether the work counters are copied out.
 */
#include "core/digest/digest.h"

#include <algorithm>

#include "core/digest/scanner.h"

namespace tw::digest {
namespace {

DigestResult Run(std::string text, SqlDigestFlags flags, std::string_view delimiters,
                 internal::DigestStats* stats) {
  DigestResult r;
  const internal::SettingsView& settings = internal::CurrentSettings();
  internal::Shared sh;
  sh.settings = &settings;
  sh.mysql = (flags & kMysql) != 0;
  sh.hex = (flags & kSpareHex) == 0;
  sh.collect = (flags & kCollectComments) != 0;
  sh.nv = settings.delimiters.NameValue();
  sh.pair = settings.delimiters.Pair();
  if (delimiters.size() == 2) {
    sh.nv = delimiters[0];
    sh.pair = delimiters[1];
  }
  sh.tags = &r.tags;
  sh.comments = &r.comments;

  size_t len = text.size();
  const size_t max_len = static_cast<size_t>(settings.max_length);
  if ((flags & kNoLengthLimit) != 0) {
    // Every statement and subquery sees the whole text.
    internal::SettingsView unlimited = settings;
    // A maximum of len + 1 means the scanner always sees len <= max, so its limit and window both
    // cover the whole text; the cap keeps the value within int.
    unlimited.max_length = static_cast<int>(std::min<size_t>(len + 1, 0x7fffffff));
    sh.settings = &unlimited;
    sh.buf = reinterpret_cast<uint8_t*>(text.data());
    sh.cap = len;
    const internal::Outcome o = internal::DigestStatements(sh, 0, 0, len, false, 0, true);
    text.resize(o.out_len);
    r.truncated = false;
  } else {
    if (len > max_len) {
      // Keeps 63 bytes past the maximum, the same read window the scanner computes, so a token
      // crossing the limit can still be read to its end.
      len = std::min(len, max_len + 63);
      text.resize(len);
    }
    sh.buf = reinterpret_cast<uint8_t*>(text.data());
    sh.cap = len;
    const internal::Outcome o = internal::DigestStatements(sh, 0, 0, len, false, 0, true);
    text.resize(o.out_len);
    r.truncated = o.truncated;
  }
  if (!r.comments.empty()) r.comments.append("*/");
  r.digest = std::move(text);
  r.verb = GetVerb(r.digest);
  if (stats != nullptr) *stats = internal::DigestStats{sh.work, sh.regex_work, sh.dropped};
  return r;
}

inline bool IsWs(unsigned char c) { return c <= 0x20 || c == 0xA0; }

}  // namespace

DigestResult Digest(std::string text, SqlDigestFlags flags, std::string_view delimiters) {
  return Run(std::move(text), flags, delimiters, nullptr);
}

std::string GetVerb(std::string_view d) {
  size_t i = 0;
  if (d.substr(0, 3) == "/*!") {
    const size_t close = d.find("*/", 3);
    if (close == std::string_view::npos) return {};
    i = close + 2;
  }
  while (i < d.size() && IsWs(static_cast<unsigned char>(d[i]))) ++i;
  while (i < d.size() && d[i] == '(') ++i;
  if (i >= d.size() || !(d[i] >= 'a' && d[i] <= 'z')) return {};
  size_t j = i + 1;
  while (j < d.size() && ((d[j] >= 'a' && d[j] <= 'z') || d[j] == '_')) ++j;
  if (j < d.size() && static_cast<unsigned char>(d[j]) > '~') return {};
  return std::string(d.substr(i, j - i));
}

namespace internal {

DigestResult DigestWithStats(std::string text, SqlDigestFlags flags, std::string_view delimiters,
                             DigestStats* stats) {
  return Run(std::move(text), flags, delimiters, stats);
}

}  // namespace internal
}  // namespace tw::digest
