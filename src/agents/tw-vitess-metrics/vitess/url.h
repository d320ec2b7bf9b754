// Endpoint addresses of the watched process: parsing with the rules of the
// usual URL grammar, validation of what the endpoint client accepts, and the
// masked text shown in logs.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace tw::vitess {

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

  // The address as text, user information escaped.
  std::string String() const;
};

// Parses `text` as a generic URL. Errors read
//   parse "<text>": <reason>
// as the usual URL libraries word them.
Result<URL> ParseGenericURL(std::string_view text);

// Parses and validates an endpoint address: http or https, a host and a
// port in 1..65534, no path, query or fragment. Errors (kInvalid):
//   "<text>" is not an URL: <parse error or <nil>>
//   invalid VT URL: "<text>"
//   invalid VT URL [port]: "<text>"
Result<URL> parseURL(std::string_view text);

// The URL's text with a password shown as "...." ("..." when empty).
std::string urlMaskPassword(const URL& u);

}  // namespace tw::vitess
