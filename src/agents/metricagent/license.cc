/*
 * Exposes the license bytes, declared below as an array and a size, as text for --license.
 */
#include <cstddef>
#include <string_view>

#include "agents/metricagent/options.h"

namespace tw::metricagent {

extern const unsigned char kLicenseText[];
extern const std::size_t kLicenseTextSize;

std::string_view LicenseText() { return std::string_view(reinterpret_cast<const char*>(kLicenseText), kLicenseTextSize); }

}  // namespace tw::metricagent
