// Endpoint addresses of the watched process: validation of what the endpoint
// client accepts, and the masked text shown in logs.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "xnet/url/url.h"

namespace tw::vitess {

using URL = xnet::url::URL;

// Parses and validates an endpoint address: http or https, a host and a
// port in 1..65534, no path, query or fragment. Errors (kInvalid):
//   "<text>" is not an URL: <parse error or <nil>>
//   invalid VT URL: "<text>"
//   invalid VT URL [port]: "<text>"
// where <text> has its password masked.
Result<URL> parseURL(std::string_view text);

// The URL's text with a password shown as "...." ("..." when empty).
std::string urlMaskPassword(const URL& u);

}  // namespace tw::vitess
