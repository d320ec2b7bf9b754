/*
 * Validates an endpoint address for the client and returns the parsed URL unchanged when it
 * passes. Parsing is done by xnet::url::Parse. SplitHostPort then separates host and port, and the
 * port must be a number from 1 to 65534. Every error quotes the input with its password redacted.
 * urlMaskPassword builds the text shown in logs.
 */
#include "agents/tw-vitess-metrics/vitess/url.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "core/text/text.h"

namespace tw::vitess {
namespace {

// Splits "host:port" the way a dialer does; false when it cannot.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  // The split is at the last colon, so "[::1]:8080" splits at the port colon, while an unbracketed
  // host containing another colon is rejected.
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostport.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    // The brackets are stripped: "[::1]" gives the host "::1".
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos ||
             h.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  host = std::string(h);
  port = std::string(hostport.substr(colon + 1));
  return true;
}

}  // namespace

Result<URL> parseURL(std::string_view text) {
  Result<URL> parsed = xnet::url::Parse(text);
  // A URL with a non-empty opaque part is rejected too, and because parsing succeeded the reason
  // shown is "<nil>".
  if (!parsed.ok() || !parsed->opaque.empty()) {
    return Status::Error(
        fmt::format("{} is not an URL: {}", text::Quote(xnet::url::RedactURL(text)),
                    parsed.ok() ? std::string("<nil>") : parsed.status().message()),
        ErrorKind::kInvalid);
  }
  const URL& u = *parsed;
  const Status invalid =
      Status::Error(fmt::format("invalid VT URL: {}", text::Quote(xnet::url::RedactURL(text))), ErrorKind::kInvalid);
  if ((u.scheme != "http" && u.scheme != "https") || u.host.empty() || !u.path.empty() ||
      !u.raw_query.empty() || !u.fragment.empty()) {
    return invalid;
  }
  std::string host, port;
  if (!SplitHostPort(u.host, host, port) || host.empty() || port.empty()) return invalid;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The whole port must be digits, so "8080x" fails. Zero and 65535 are rejected as well, which
  // leaves 1..65534.
  if (ec != std::errc() || end != port.data() + port.size() || n == 0 || n >= 65535) {
    return Status::Error(fmt::format("invalid VT URL [port]: {}", text::Quote(xnet::url::RedactURL(text))),
                         ErrorKind::kInvalid);
  }
  return parsed;
}

std::string urlMaskPassword(const URL& u) {
  if (!u.has_password) return u.String();
  URL masked = u;
  // The two lengths tell an empty password from a non-empty one without revealing either.
  masked.password = u.password.empty() ? "..." : "....";
  return masked.String();
}

}  // namespace tw::vitess
