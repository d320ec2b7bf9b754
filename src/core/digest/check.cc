#include "core/digest/check.h"

#include <string_view>

#include "core/digest/digest.h"

namespace tw::digest {
namespace {

// Longest fixed text a rule writes beyond what it consumed.
constexpr size_t kFixedTexts = 11;
// Scanner steps allowed per input byte beyond one pass (the group-repeat
// walk may compare each new group with up to 256 earlier ones).
constexpr uint64_t kWorkPerByte = 2 * 256 + 8;

void ApplyProfile(int profile) {
  ResetSettings();
  SetBlacklistedTags({"uuid"});
  switch (profile) {
    case 1:
      (void)SetPreserveLiteralRegexp("*");
      break;
    case 2:
      (void)SetColumnStripRegexp("t");
      (void)SetPreserveLiteralRegexp("[a-z]+_[0-9]+");
      break;
    case 3:
      SetMaxDigestLength(40);
      break;
    default:
      break;
  }
}

// A quote byte outside a backtick-quoted name means a literal survived.
// Names are delimited the way the scanner finds their extent: inside a name
// a backtick after an odd run of backslashes is escaped and does not close
// it (so `\`'... is one unterminated name holding the quote). The scanner
// copies backslashes and backticks of a name unchanged, so the runs in the
// digest are those of the input.
bool QuoteOutsideName(std::string_view d) {
  bool in_name = false;
  size_t backslashes = 0;
  for (char c : d) {
    if (c == '`' && !(in_name && (backslashes & 1))) in_name = !in_name;
    if (!in_name && (c == '\'' || c == '"')) return true;
    backslashes = (in_name && c == '\\') ? backslashes + 1 : 0;
  }
  return false;
}

bool Scrubbed(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string CheckDigestInvariants(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  const uint8_t sel = data[0];
  SqlDigestFlags flags = kNoFlags;
  if (sel & 1) flags = flags | kMysql;
  if (sel & 2) flags = flags | kSpareHex;
  if (sel & 4) flags = flags | kNoLengthLimit;
  if (sel & 8) flags = flags | kCollectComments;
  static int current_profile = -1;
  const int profile = (sel >> 4) & 3;
  if (profile != current_profile) {
    ApplyProfile(profile);
    current_profile = profile;
  }
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  internal::DigestStats stats;
  const DigestResult a = internal::DigestWithStats(text, flags, {}, &stats);
  if (a.digest.size() > text.size() + kFixedTexts) return "digest longer than its input";
  if (stats.dropped != 0) return "a write was refused for lack of room";
  if (stats.work > kWorkPerByte * (text.size() + 16)) return "scanner work not linear";
  if ((flags & kMysql) && QuoteOutsideName(a.digest)) return "a quoted literal survived";
  if (!a.digest.empty() && (a.digest.back() == ' ' || a.digest.back() == ';') &&
      a.digest.find("...)") == std::string::npos) {
    return "digest ends with a space or ';'";
  }
  if (a.verb != GetVerb(a.digest)) return "verb does not match the digest";
  for (const Tag& t : a.tags) {
    if (!Scrubbed(t.Name) || !Scrubbed(t.Value)) return "tag not scrubbed";
    if (t.Name == "uuid") return "blacklisted tag reported";
  }
  if (!(flags & kCollectComments) && !a.comments.empty()) return "comments collected unasked";

  const DigestResult b = Digest(text, flags);
  if (a.digest != b.digest || a.verb != b.verb || a.tags != b.tags ||
      a.comments != b.comments || a.truncated != b.truncated) {
    return "the same input gave two digests";
  }
  return {};
}

}  // namespace tw::digest
