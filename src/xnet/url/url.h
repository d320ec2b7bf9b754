// The one URL parser of the agent: endpoint, proxy and aggregator addresses
// are read with the rules of the usual URL grammar, and any text quoting an
// address has its password masked first.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace tw::xnet::url {

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // text after "scheme:" when no "//" follows
  std::string user;    // unescaped
  std::string password;
  bool has_user = false;
  bool has_password = false;  // "user:" carries an empty password
  std::string host;           // host and port as written, e.g. "[::1]:15000"
  std::string path;           // unescaped
  std::string raw_query;
  std::string fragment;

  // The address as text, user information escaped. Carries the password:
  // only for the request itself, never for a message.
  std::string String() const;
  // The address as text with a password shown as "xxxxx".
  std::string Redacted() const;
};

// Parses `text` as a generic URL. Errors (kInvalid) read
//   parse "<text>": <reason>
// as the usual URL libraries word them, except that the quoted text is
// RedactURL(text) and a fault inside the user information is not quoted.
Result<URL> Parse(std::string_view text);

// `text` with the password of its user information replaced by "xxxxx",
// for logs, errors and reports. A text that does not parse is masked from
// the first ':' after "//" to the last '@', so a malformed address never
// leaks its password either. Texts without a password come back unchanged.
std::string RedactURL(std::string_view text);

}  // namespace tw::xnet::url
