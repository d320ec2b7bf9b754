// Process-wide settings that steer every digest.
//
// They are written once during start-up, before any task digests, and only
// read afterwards; the tag blacklist alone may be replaced while digests run
// and is guarded by its own lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/flags.h"
#include "core/errors/errors.h"

namespace re2 {
class RE2;
}

namespace tw::digest {

inline constexpr int kDefaultMaxDigestLength = 2048;
inline constexpr int kMaxDigestLengthCap = 65000;

// The maximum digest length; a value below 1 or above 65000 becomes 65000.
void SetMaxDigestLength(int n);
int MaxDigestLength();

// The two-byte tag delimiter value: the first byte separates a tag name from
// its value, the second separates pairs. The default is "= ".
class Delimiters {
 public:
  Delimiters() = default;
  // Fails with "too many delimiters provided" for text longer than 2 bytes;
  // shorter text is padded on the right with spaces.
  Status Set(std::string_view text);
  std::string String() const { return std::string(d_, 2); }
  char NameValue() const { return d_[0]; }
  char Pair() const { return d_[1]; }

 private:
  char d_[2] = {'=', ' '};
};

Status SetTagDelimiters(std::string_view text);
Delimiters TagDelimiters();

// Replaces the tag blacklist with the non-empty names given.
void SetBlacklistedTags(const std::vector<std::string>& names);
// Whether a (scrubbed) tag name is blacklisted; takes the blacklist lock.
bool IsBlacklistedTag(std::string_view name);

// "*" protects every word (protect-all); any other non-empty text is compiled
// as the protect pattern; empty text clears both. On a compile error the
// pattern stays unset and the error is returned.
Status SetPreserveLiteralRegexp(std::string_view text);

// Sets the column-strip pattern of each verb ("insert", "select", "update";
// all three when `verbs` is empty). An empty pattern clears it. Fails with
// "unsupported verb: <verb>" for another verb (earlier verbs keep their new
// pattern) or with the compile error (that verb's pattern is then cleared).
Status SetColumnStripRegexp(std::string_view pattern, const std::vector<std::string>& verbs = {});

// The flag word the agent digests query-log entries with: "mysql" at first,
// "mysql | spare_hex" once start-up turns hex digesting in names off. Atomic.
SqlDigestFlags ProcessFlags();
void SetProcessFlags(SqlDigestFlags flags);

// Puts every setting back to its initial value and frees the settings that
// earlier setters replaced. Tests and tools only: no digest may run
// meanwhile.
void ResetSettings();

namespace internal {

// A read-only view of the settings a digest uses, taken once per digest.
struct SettingsView {
  int max_length;
  Delimiters delimiters;
  bool protect_all;
  std::shared_ptr<const re2::RE2> protect;
  std::shared_ptr<const re2::RE2> strip_insert, strip_select, strip_update;
};
const SettingsView& CurrentSettings();

}  // namespace internal
}  // namespace tw::digest
