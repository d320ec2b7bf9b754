/*
 * Parses the version at the start of a text into three integers, prints it back as dotted text,
 * and orders two versions. NewGeneric first cuts the leading run of digits and dots, then splits
 * that run on dots.
 */
#include "core/version/version.h"

#include <fmt/format.h>

namespace tw::version {

std::string Version::String() const { return fmt::format("{}.{}.{}", major, minor, patch); }

Result<Version> NewGeneric(std::string_view text) {
  auto invalid = [&] {
    return Status::Error("invalid version string '" + std::string(text) + "'",
                         ErrorKind::kInvalid);
  };
  // The scan stops at the first other character, so "4.15.0-112-generic" gives the run "4.15.0".
  std::size_t end = 0;
  while (end < text.size() && (text[end] == '.' || (text[end] >= '0' && text[end] <= '9'))) ++end;
  std::string_view run = text.substr(0, end);
  // A trailing dot ends the sentence, not the version: "5.10." is 5.10.
  if (!run.empty() && run.back() == '.') run.remove_suffix(1);
  if (run.empty()) return invalid();

  // Components that are not in the text stay 0, so "6" gives 6.0.0.
  int parts[3] = {0, 0, 0};
  int n = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = run.find('.', start);
    std::string_view digits = run.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Four digits at most keeps v within 9999, so it cannot overflow.
    if (digits.empty() || digits.size() > 4) return invalid();
    int v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    parts[n++] = v;
    if (dot == std::string_view::npos || n == 3) break;
    start = dot + 1;
  }
  return Version{parts[0], parts[1], parts[2]};
}

int Compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return 0;
}

}  // namespace tw::version
