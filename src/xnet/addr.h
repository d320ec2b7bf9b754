// Helpers for texts of the form address:port.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xnet/proxy/ip.h"

namespace tw::xnet {

// The address in `text` (at least two characters, optionally in square
// brackets): 4 bytes for IPv4, 16 for IPv6; nothing when it is not one.
std::optional<proxy::IP> GetIP(std::string_view text);
// Its canonical text, or empty.
std::string GetIPStr(std::string_view text);

// The canonical "a.b.c.d:port" or "[v6]:port" of a literal address with a
// port; "0:port" means all addresses ("[::]:port"). Empty for anything else,
// host names included.
std::string GetBindStr(std::string_view text);

// Host and port of "host:port" or "[host]:port"; nothing when the text has a
// space, comma, '@' or '!', no port, a bad port (decimal, at most 65535) or
// a bracket inside the host.
std::optional<std::pair<std::string, std::string>> SplitHostAndPort(std::string_view text);

// GetBindStr of `text` when it has one; otherwise every address the host
// name resolves to, with the port, in GetBindStr form. Empty on failure.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

}  // namespace tw::xnet
