// Go-style renderings used in this package's messages: %q of a string and
// %v of a duration.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tw::xnet {

// A double-quoted string with Go's escapes (\", \\, \n, \t, \xNN ...).
std::string GoQuote(std::string_view s);

// A duration as Go prints it: "0s", "1.5s", "250ms", "1h2m3s", "850µs".
std::string GoDuration(std::chrono::nanoseconds d);

}  // namespace tw::xnet
