// Three-component version numbers ("major.minor.patch", each 0 to 9999),
// as the kernel release and similar texts carry them.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace tw::version {

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;

  // "%d.%d.%d".
  std::string String() const;
};

// The version at the start of `text`: its leading run of digits and dots,
// its first three components, missing ones 0 ("4.15.0-112-generic" is
// 4.15.0, "5.10" is 5.10.0). Fails with "invalid version string '<text>'"
// when that run is empty or one of those components is empty or over 9999.
Result<Version> NewGeneric(std::string_view text);

// Negative, zero or positive as `a` is older than, the same as or newer
// than `b`.
int Compare(const Version& a, const Version& b);

}  // namespace tw::version
