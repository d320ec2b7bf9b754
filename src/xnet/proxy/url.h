// The parts of a URL that proxy settings need.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace tw::xnet::proxy {

struct URL {
  std::string scheme;  // lower case
  bool has_user = false;
  std::string user;  // percent-decoded
  bool has_password = false;
  std::string password;  // percent-decoded
  std::string host;  // "host", "host:port" or "[v6]:port", as written
};

// Parses `text` as "scheme://[user[:password]@]host[:port][/...]". A text
// without "//" after its scheme has no host. Errors read
// `parse "TEXT": REASON`, with any password in TEXT masked.
Result<URL> ParseURL(std::string_view text);

}  // namespace tw::xnet::proxy
