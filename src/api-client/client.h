// The agent's client for the monitoring service's HTTP API.
//
// Every operation goes through one request function (Client::makeRequest):
// authentication and cache headers, JSON bodies compressed with gzip, a
// read-only mode, an overall time-out, redirects refused, status and payload
// checks, and traffic statistics per first path segment. The services
// (Agents, Events, Hosts, Queries) hold one method per endpoint.
//
// One client is made at start-up and shared by all tasks: requests may run
// concurrently; only the statistics are shared mutable state (under a
// mutex). Headers, logger and compression level are set during start-up;
// read-only mode may be switched at any time and applies to the next request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api-client/codec.h"
#include "api-client/records.h"
#include "api-client/reply.h"
#include "core/errors/errors.h"
#include "xnet/http/http.h"

namespace tw::apiclient {

inline constexpr std::string_view kClientVersion = "v0.2.4";
inline constexpr std::string_view kApiVersion = "v2";
inline constexpr std::chrono::milliseconds kDefaultTimeout{60000};
inline constexpr std::string_view kDefaultBaseURL = "https://api.tarnwhistle.com/api";

// The base URL of the service (scheme, host and the path before "/v2"), read
// by clients when they are created.
void SetBaseURL(std::string url);
std::string BaseURL();

// Query parameters: each key with its values in order.
using QueryParams = std::map<std::string, std::vector<std::string>>;

// "" for no parameters, else "?" and the parameters form-encoded with keys in
// sorted order (spaces as "+", reserved bytes as %XX).
std::string buildQueryString(const QueryParams& params);

// Where the client sends its one warning ("unexpected payload").
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warn(std::string_view message) = 0;
};
// A Logger writing WARN lines to the process log.
std::shared_ptr<Logger> ProcessLogger();

// The answer of a request: status code, status text ("404 Not Found") and
// headers. The body has been consumed by the time a caller sees it.
struct ApiResponse {
  int status_code = 0;
  std::string Status;
  xnet::Headers Headers;

  // The first value of a header (case-insensitive), or empty.
  std::string_view Header(std::string_view name) const;
};

// What every request returns: the response, when there was one, and the
// error (also set beside a response, e.g. for an HTTP error status).
struct ApiResult {
  std::optional<ApiResponse> response;
  Status Error;
  bool ok() const { return Error.ok(); }
};

// A request's outcome in the form the control-plane tasks take.
Reply ToReply(const std::optional<ApiResponse>& response, const Status& error);

// An endpoint result that also carries a decoded value.
template <typename T>
struct ApiValue {
  T Value{};
  std::optional<ApiResponse> response;
  Status Error;
  bool ok() const { return Error.ok(); }
};

// A request body that is already bytes. With gzip_it set and compression on
// it is compressed (and then sent with Content-Encoding gzip); otherwise it
// goes as it is with its own encoding.
struct Stream {
  std::string data;
  std::string content_type;
  std::string content_encoding;
  bool gzip_it = false;
};

// The body of one request, prepared before the request function runs.
class RequestBody {
 public:
  RequestBody() = default;  // no body
  // A value serialised as JSON; an encoding error fails the request.
  template <typename T>
  static RequestBody Json(const T& value) {
    RequestBody b;
    b.kind_ = Kind::kJson;
    Result<std::string> text = Encode(value);
    if (text.ok()) {
      b.data_ = std::move(*text);
    } else {
      b.error_ = text.status();
    }
    return b;
  }
  // JSON text that is already written.
  static RequestBody JsonText(std::string text);
  static RequestBody FromStream(Stream s);

 private:
  friend class Client;
  enum class Kind { kNone, kJson, kStream };
  Kind kind_ = Kind::kNone;
  std::string data_;
  Status error_;
  Stream stream_;
};

// Decodes a response body into a caller's value.
using ResultTarget = std::function<Status(std::string_view body)>;
template <typename T>
ResultTarget Into(T& out) {
  return [&out](std::string_view body) { return Decode(body, out); };
}

// Traffic statistics: requests performed and request-body bytes sent, the
// latter also per first path segment ("/queries/samples" counts under
// "queries").
struct Stats {
  std::uint64_t requests = 0;
  std::uint64_t bytes_sent = 0;
  std::map<std::string, std::uint64_t> bytes_by_segment;
};

// The same summed over every client the process has created.
Stats GetStats();

// The statistics key of a request path: its first segment, or "_".
std::string StatsSegment(std::string_view path);

class Client;

namespace detail {
struct Counters {
  mutable std::mutex mu;
  std::uint64_t requests = 0;
  std::map<std::string, std::uint64_t> bytes_sent;  // by path segment
};
}  // namespace detail

// An empty JSON object, the body the service expects on some GETs.
struct EmptyObject {};
void Write(json::Writer& w, const EmptyObject&);

class AgentsService {
 public:
  explicit AgentsService(Client& c) : c_(c) {}
  ApiResult CheckIn(std::uint64_t host_id, std::string_view agent, const AgentStatus& status);
  ApiResult PublishFeatures(std::uint64_t host_id, std::string_view agent,
                            const std::vector<AgentFeature>& features);
  // The agent's configuration: option name -> value.
  ApiValue<StringMap> GetConfig(std::uint64_t host_id, std::string_view agent);
  // Reports the effective configuration; values of sensitive entries and of
  // options named "secret-*" are sent as "secret" unless empty.
  ApiResult ReportConfig(std::uint64_t host_id, std::string_view agent,
                         const std::map<std::string, ConfigElem>& config);
  // Uploads a profile of the agent's own process.
  ApiResult SendProfile(std::uint64_t host_id, std::string_view agent, std::string_view profile,
                        std::string_view bytes);

 private:
  Client& c_;
};

class EventsService {
 public:
  explicit EventsService(Client& c) : c_(c) {}
  // An event without a group is sent (and left) with group "system".
  ApiResult Create(Event& event);

 private:
  Client& c_;
};

class HostsService {
 public:
  explicit HostsService(Client& c) : c_(c) {}
  ApiResult PutConfig(std::uint64_t host_id, const StringMap& config);
  // nullopt (and the error "empty host type", no request) for an empty type;
  // otherwise whatever was decoded, beside the request's error.
  ApiValue<std::optional<StringMap>> GetCredentials(std::uint64_t host_id, std::string_view type);
  ApiResult SetCredentials(std::uint64_t host_id, std::string_view type, const StringMap& creds);
  ApiResult ReportVariables(std::uint64_t host_id, const StringMap& vars);
  // Registers the cluster name (trimmed) and returns the cluster id.
  ApiValue<std::int64_t> SetCluster(std::uint64_t host_id, std::string_view name);
  ApiResult ModifyTags(std::uint64_t host_id, std::optional<std::vector<Tag>> additions,
                       std::optional<std::vector<std::string>> removals);

 private:
  Client& c_;
};

class QueriesService {
 public:
  explicit QueriesService(Client& c) : c_(c) {}
  ApiResult BulkCreate(const std::vector<Query>& queries);

 private:
  Client& c_;
};

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Headers added to every request (names in canonical form when sent).
  std::map<std::string, std::string> Headers;

  AgentsService Agents{*this};
  EventsService Events{*this};
  HostsService Hosts{*this};
  QueriesService Queries{*this};

  // The single request function. A read-only client answers every method
  // but GET and HEAD at once with "200 OK", sending and counting nothing.
  ApiResult makeRequest(std::string_view method, std::string_view path, const QueryParams& query,
                        RequestBody body, ResultTarget result = nullptr);

  // The upload of query samples and of asserts.
  ApiResult PostSamples(const std::vector<QuerySample>& samples);
  ApiResult PostAsserts(const std::vector<Assert>& asserts);

  Stats GetStats() const;

  // -1 is the compressor's default, 0..9 as usual, -2 Huffman only.
  void SetCompressionLevel(int level) { compression_level_ = level; }
  void SetGzip(bool on) { gzip_enabled_ = on; }
  void SetReadOnly(bool on) { read_only_.store(on); }
  bool ReadOnly() const { return read_only_.load(); }
  void SetLogger(std::shared_ptr<Logger> log);
  void SetBaseURL(std::string url) { base_url_ = std::move(url); }
  const std::string& BaseURL() const { return base_url_; }
  // The overall time-out of each request (60 seconds unless changed).
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  Client(std::string token, xnet::Client& http);
  friend std::shared_ptr<Client> NewClient(std::string token, xnet::Client& http);

  void Count(std::string_view path, std::uint64_t bytes);
  void ConsumePayload(std::string_view method, std::string_view path, std::string_view body,
                      bool discard);

  xnet::Client& http_;
  std::string token_;
  std::string base_url_;
  bool gzip_enabled_ = true;
  int compression_level_ = -1;
  std::atomic<bool> read_only_{false};
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
  mutable std::mutex log_mu_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<detail::Counters> counters_;
};

// A client with the standard headers for `token`, gzip on at the default
// level, sending over `http` (the process's libcurl client by default). The
// client's statistics join the process-wide totals for good.
std::shared_ptr<Client> NewClient(std::string token, xnet::Client& http);
std::shared_ptr<Client> NewClient(std::string token);

// Compresses `data` as one gzip member at `level`.
Result<std::string> Gzip(std::string_view data, int level);

// The status line text of a code ("404 Not Found"; the bare number when
// the code has no standard reason).
std::string StatusText(int code);

// "Content-Type" from "content-type".
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace tw::apiclient
