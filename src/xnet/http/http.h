// The agent's one HTTP client: a thin layer over libcurl easy handles.
//
// Every request runs on the calling thread, on an easy handle kept per
// thread so that its connections are reused (idle ones close after the
// settings' idle time-out); callbacks must therefore not call Do
// themselves. Redirects are never followed (a 3xx answer is returned as it
// is). Proxy, certificate and time-out settings
// come from CurrentNetSettings().
#pragma once

#include <atomic>
#include <cstddef>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/errors.h"
#include "xnet/url/url.h"

namespace tw::xnet {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Request signing with AWS Signature Version 4.
struct AwsSigV4 {
  std::string provider;  // "aws:amz:REGION:SERVICE"
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // sent as X-Amz-Security-Token when not empty
};

struct Response {
  int status = 0;
  Headers headers;  // in arrival order, names as sent
  std::string body;  // empty when the body was streamed

  // The first value of header `name` (case-insensitive), or empty.
  std::string_view Header(std::string_view name) const;
};

// Limits on a collected response body. A wrong or hostile endpoint could
// otherwise stream gigabytes within the time-out; the agent's largest
// legitimate answers (a busy vtgate's variables page, API configuration
// answers) stay well below the default.
inline constexpr std::size_t kDefaultMaxBody = 64u << 20;  // 64 MiB
// For answers that are a word or two (health checks).
inline constexpr std::size_t kSmallMaxBody = 4u << 10;  // 4 KiB

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent for any method when not empty; always for POST/PUT/PATCH
  // Overall time-out: nullopt takes the settings' default, zero means none.
  std::optional<std::chrono::milliseconds> timeout;
  // Checked during the transfer (at least once a second); once true the
  // request ends with kCanceled.
  const std::atomic<bool>* cancel = nullptr;
  // Polled the same way, for a stop that is not an atomic flag (a raised
  // signal, for example); true ends the request with kCanceled.
  std::function<bool()> canceled;
  // For long streams: called once the status and headers are known (before
  // any body bytes), then with each piece of the body as it arrives, instead
  // of collecting it. Returning false from either ends the request early;
  // the result is then ok with what was received so far.
  std::function<bool(const Response& head)> on_head;
  // Largest collected body accepted; a longer one ends the request with
  //   <method> "<url>": response body larger than <n> bytes
  // (kInvalid) and nothing of it is kept. Streamed bodies are the
  // callback's business.
  std::size_t max_body = kDefaultMaxBody;
  std::function<bool(std::string_view chunk)> on_body;
  std::optional<AwsSigV4> sigv4;
  // When set, opens the socket of every connection instead of socket(2)
  // (arguments and result as socket(2)); the watched endpoint's requests
  // use it to connect from inside the network namespace the agent joined.
  // Such requests never go through a proxy: no proxy of the agent's own
  // network can reach into that namespace. Their connections are kept
  // apart from those of other requests of the same thread.
  std::function<int(int family, int type, int protocol)> open_socket;
};

// Performs `req`. On failure the status message reads
//   Get "http://host/path": <reason>
// (method in Go's capitalisation, password in the URL masked), with kind
// kTimeout for any time-out, kCanceled for cancellation, another kind
// otherwise. An HTTP error status is not a failure.
Result<Response> Do(const Request& req);

// The client interface the agent's parts depend on, so tests may substitute
// a scripted one. The real one calls Do.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Response> Do(const Request& req) = 0;
};

class CurlClient final : public Client {
 public:
  Result<Response> Do(const Request& req) override { return ::tw::xnet::Do(req); }
};

// The URL with the password of its user information replaced by "xxxxx".
using url::RedactURL;

}  // namespace tw::xnet
