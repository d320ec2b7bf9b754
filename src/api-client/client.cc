/*
 * An HTTP client for the service API. makeRequest builds the URL from the client's base URL, the
 * API version, the path and a form-encoded query, and encodes the body as JSON or stream data,
 * gzipping it when enabled. It sends the request through the injected xnet::Client, counts it, and
 * maps redirects and statuses above 299 to errors. The response body is passed to the caller's
 * decoder, and a body nothing consumed is logged as a preview. Process-wide state is the base URL
 * (copied into each Client when it is constructed) and a registry holding every client's counters,
 * so GetStats can total them.
 */
#include "api-client/client.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "log/log.h"
#include "core/text/text.h"

namespace tw::apiclient {

namespace {

// Number of body bytes shown when an unexpected payload is logged.
constexpr std::size_t kPayloadPreview = 50;

std::mutex& BaseMutex() {
  static std::mutex mu;
  return mu;
}
std::string& BaseValue() {
  // Allocated and never deleted, so it stays usable even from destructors that run at exit.
  static std::string* base = new std::string(kDefaultBaseURL);
  return *base;
}

// Every client's counters, kept for the life of the process so the totals
// never shrink when a client goes away.
struct Registry {
  std::mutex mu;
  // The shared pointers keep each client's counters alive after the client itself is gone.
  std::vector<std::shared_ptr<const detail::Counters>> all;
};

Registry& Clients() {
  static auto* r = new Registry();
  return *r;
}

Stats Snapshot(const detail::Counters& c) {
  Stats s;
  std::lock_guard<std::mutex> lk(c.mu);
  s.requests = c.requests;
  s.bytes_by_segment = c.bytes_sent;
  // The total is summed from the per-segment counts, so the two always agree.
  for (const auto& [seg, n] : c.bytes_sent) s.bytes_sent += n;
  return s;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Form encoding: a space becomes '+' and other reserved bytes become uppercase %XX. For example,
// "a b/c" gives "a+b%2Fc".
void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// The operation name in front of a request error: "Post", "Get".
std::string OpName(std::string_view method) {
  // The first character is kept and the rest lowercased: "POST" gives "Post".
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Content-Length of a response, or -1 when absent or unreadable.
std::int64_t ContentLength(const ApiResponse& r) {
  std::string_view v = r.Header("Content-Length");
  std::int64_t n = -1;
  // An absent header arrives as an empty view, which fails here. "12x" and "-3" both give -1.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

bool OnlyWhiteSpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

class ProcessLog final : public Logger {
 public:
  void Warn(std::string_view message) override { log::Warnf("{}", message); }
};

}  // namespace

// Only clients constructed after this call use the new value, since each Client copies the base
// URL in its constructor.
void SetBaseURL(std::string url) {
  std::lock_guard<std::mutex> lk(BaseMutex());
  BaseValue() = std::move(url);
}

std::string BaseURL() {
  std::lock_guard<std::mutex> lk(BaseMutex());
  return BaseValue();
}

std::shared_ptr<Logger> ProcessLogger() {
  static std::shared_ptr<Logger> log = std::make_shared<ProcessLog>();
  return log;
}

std::string buildQueryString(const QueryParams& params) {
  if (params.empty()) return "";
  std::string out = "?";
  bool first = true;
  for (const auto& [key, values] : params) {
    // Each value becomes its own pair, so {"a": ["1", "2"]} gives "?a=1&a=2".
    for (const std::string& v : values) {
      if (!first) out.push_back('&');
      first = false;
      AppendQueryEscaped(out, key);
      out.push_back('=');
      AppendQueryEscaped(out, v);
    }
  }
  // A key with no values contributes nothing, as in form encoding.
  if (first) return "";
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    // Names with bytes outside a token are left as they are.
    if (c == ' ' || c == ':' || static_cast<unsigned char>(c) < 33 ||
        static_cast<unsigned char>(c) > 126) {
      return out;
    }
  }
  // A letter at the start or after '-' is uppercased and every other letter lowercased:
  // "x-API-key" gives "X-Api-Key".
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string StatusText(int code) {
  static const std::map<int, std::string_view> kTexts = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  auto it = kTexts.find(code);
  // An unknown code is returned as a bare number ("299"); a known one gets its text ("404 Not
  // Found").
  if (it == kTexts.end()) return std::to_string(code);
  return fmt::format("{} {}", code, it->second);
}

std::string StatsSegment(std::string_view path) {
  std::string_view seg;
  // Only the first path segment is used: "/queries/samples" gives "queries", while "", "/" and a
  // path without a leading '/' give "_".
  if (path.size() > 1 && path[0] == '/') {
    seg = path.substr(1);
    seg = seg.substr(0, seg.find('/'));
  }
  return seg.empty() ? "_" : std::string(seg);
}

namespace {

// A compressor kept per thread: setting one up allocates and clears a few
// hundred kilobytes, more than compressing a typical request body costs.
class Deflater {
 public:
  ~Deflater() {
    if (ready_) deflateEnd(&zs_);
  }
  z_stream* For(int level, int strategy) {
    // The stream is reused only when both the level and the strategy match and the reset succeeds;
    // otherwise it is rebuilt.
    if (ready_ && level == level_ && strategy == strategy_) {
      if (deflateReset(&zs_) == Z_OK) return &zs_;
    }
    if (ready_) deflateEnd(&zs_);
    ready_ = false;
    // Zeroing sets zalloc, zfree and opaque to Z_NULL, which makes zlib use its default
    // allocators.
    std::memset(&zs_, 0, sizeof zs_);
    // Window bits 15 + 16: a gzip wrapper around the deflate stream.
    if (deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, strategy) != Z_OK) return nullptr;
    ready_ = true;
    level_ = level;
    strategy_ = strategy;
    return &zs_;
  }
  void Drop() {
    if (ready_) deflateEnd(&zs_);
    ready_ = false;
  }

 private:
  z_stream zs_;
  bool ready_ = false;
  int level_ = 0;
  int strategy_ = 0;
};

}  // namespace

Result<std::string> Gzip(std::string_view data, int level) {
  int strategy = Z_DEFAULT_STRATEGY;
  // -2 selects Huffman-only coding at the default level; -1 is zlib's default level, and 0..9 are
  // used as given.
  if (level == -2) {
    strategy = Z_HUFFMAN_ONLY;
    level = Z_DEFAULT_COMPRESSION;
  } else if (level < -1 || level > 9) {
    return Status::Error(fmt::format("gzip: invalid compression level: {}", level),
                         ErrorKind::kInvalid);
  }
  // There is one compressor per thread, so no lock is needed around it.
  thread_local Deflater deflater;
  z_stream* zs = deflater.For(level, strategy);
  if (zs == nullptr) return Status::Error("gzip: cannot start the compressor", ErrorKind::kIO);
  std::string out;
  // deflateBound usually leaves room for a single pass; the loop grows the buffer when it does
  // not.
  out.resize(deflateBound(zs, static_cast<uLong>(data.size())));
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  std::size_t in_left = data.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // avail_in is a uInt, so larger inputs are fed in chunks, and Z_FINISH is passed only when the
    // chunk reaches the end of the data.
    const uInt in_chunk = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
    zs->avail_in = in_chunk;
    // The buffer is grown whenever fewer than 64 bytes are free, doubling it plus 64.
    if (out.size() - zs->total_out < 64) out.resize(out.size() * 2 + 64);
    zs->next_out = reinterpret_cast<Bytef*>(out.data() + zs->total_out);
    zs->avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - zs->total_out, UINT_MAX));
    rc = deflate(zs, in_chunk == in_left ? Z_FINISH : Z_NO_FLUSH);
    in_left -= in_chunk - zs->avail_in;
    // Z_BUF_ERROR only means no progress was possible with the current buffers, so the loop keeps
    // going. A real error drops the stream, so the next call starts a fresh one.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflater.Drop();
      return Status::Error("gzip: compression failed", ErrorKind::kIO);
    }
  }
  out.resize(zs->total_out);
  return out;
}

Reply ToReply(const std::optional<ApiResponse>& response, const Status& error) {
  Reply reply{error, std::nullopt, ""};
  if (response) {
    reply.status_code = response->status_code;
    reply.status_text = response->Status;
  }
  return reply;
}

// Names are compared case-insensitively and the first match wins. An absent header and an empty
// value both give an empty view.
std::string_view ApiResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

RequestBody RequestBody::JsonText(std::string text) {
  RequestBody b;
  b.kind_ = Kind::kJson;
  b.data_ = std::move(text);
  return b;
}

RequestBody RequestBody::FromStream(Stream s) {
  RequestBody b;
  b.kind_ = Kind::kStream;
  b.stream_ = std::move(s);
  return b;
}

void Write(json::Writer& w, const EmptyObject&) {
  w.BeginObject();
  w.EndObject();
}

// ---- the client ----

Client::Client(std::string token, xnet::Client& http)
    : http_(http),
      token_(std::move(token)),
      base_url_(apiclient::BaseURL()),
      counters_(std::make_shared<detail::Counters>()) {
  Headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token_},
      {"User-Agent", fmt::format("tarnwhistle-api-client/{}", kClientVersion)},
  };
}

void Client::SetLogger(std::shared_ptr<Logger> log) {
  std::lock_guard<std::mutex> lk(log_mu_);
  log_ = std::move(log);
}

Stats Client::GetStats() const { return Snapshot(*counters_); }

void Client::Count(std::string_view path, std::uint64_t bytes) {
  std::lock_guard<std::mutex> lk(counters_->mu);
  // Every request is counted; bytes are recorded only when non-zero, so a segment that never sent
  // a body has no entry.
  ++counters_->requests;
  if (bytes != 0) counters_->bytes_sent[StatsSegment(path)] += bytes;
}

void Client::ConsumePayload(std::string_view method, std::string_view path, std::string_view body,
                            bool discard) {
  if (discard || body.empty()) return;
  std::shared_ptr<Logger> log;
  {
    std::lock_guard<std::mutex> lk(log_mu_);
    // The logger is copied under the lock, so a concurrent SetLogger cannot swap it out during the
    // Warn call.
    log = log_;
  }
  if (!log) return;
  std::string preview(body.substr(0, kPayloadPreview));
  for (char& c : preview) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes outside printable ASCII are shown as '.'.
    if (b < 32 || b > 126) c = '.';
  }
  log->Warn(fmt::format("{} {} unexpected payload[{}] {}", method, path, body.size(),
                        text::Quote(preview)));
}

ApiResult Client::makeRequest(std::string_view method, std::string_view path,
                              const QueryParams& query, RequestBody body, ResultTarget result) {
  // In read-only mode, any method other than GET or HEAD gets a synthetic 200 without being sent
  // or counted.
  if (read_only_.load() && method != "GET" && method != "HEAD") {
    ApiResponse fake;
    fake.status_code = 200;
    fake.Status = "200 OK";
    return {std::move(fake), Status::Ok()};
  }

  xnet::Request req;
  req.method = std::string(method);
  req.timeout = timeout_;
  std::string content_type = "application/json";
  std::string content_encoding;
  std::uint64_t size = 0;

  auto compress = [&](std::string_view data) -> Status {
    Result<std::string> z = Gzip(data, compression_level_);
    if (!z.ok()) return z.status();
    req.body = std::move(*z);
    content_encoding = "gzip";
    size = req.body.size();
    return Status::Ok();
  };

  switch (body.kind_) {
    case RequestBody::Kind::kStream:
      content_type = body.stream_.content_type;
      // A stream body is compressed only when both the client and the stream allow it; otherwise
      // it keeps its own Content-Encoding.
      if (gzip_enabled_ && body.stream_.gzip_it) {
        if (Status st = compress(body.stream_.data); !st.ok()) return {std::nullopt, st};
      } else {
        req.body = std::move(body.stream_.data);
        content_encoding = body.stream_.content_encoding;
        // Sent with its length, which is what gets counted.
        size = req.body.size();
      }
      break;
    case RequestBody::Kind::kJson:
      // A stored encoding error of the JSON body is returned before anything is sent.
      if (!body.error_.ok()) return {std::nullopt, body.error_};
      if (gzip_enabled_) {
        if (Status st = compress(body.data_); !st.ok()) return {std::nullopt, st};
      } else {
        req.body = std::move(body.data_);
        // Uncompressed JSON gets a trailing newline, which is included in the counted size.
        req.body.push_back('\n');
        size = req.body.size();
      }
      break;
    case RequestBody::Kind::kNone:
      break;
  }

  // The path is appended right after the version, so it must start with '/'.
  req.url = fmt::format("{}/{}{}{}", base_url_, kApiVersion, path, buildQueryString(query));
  for (const auto& [name, value] : Headers)
    req.headers.emplace_back(CanonicalHeaderKey(name), value);
  // Content-Type always comes after the client's headers.
  req.headers.emplace_back("Content-Type", content_type);
  if (!content_encoding.empty()) req.headers.emplace_back("Content-Encoding", content_encoding);

  Result<xnet::Response> sent = http_.Do(req);
  // The request is counted even when the transport failed.
  Count(path, size);
  if (!sent.ok()) return {std::nullopt, sent.status()};

  xnet::Response& r = *sent;
  ApiResult out;
  out.response = ApiResponse{r.status, StatusText(r.status), std::move(r.headers)};
  const ApiResponse& resp = *out.response;
  const std::int64_t content_length = ContentLength(resp);

  // A redirect status without a Location header falls through and becomes an ordinary status error
  // below.
  if (IsRedirect(r.status) && !resp.Header("Location").empty()) {
    // The redirect is refused; its body is dropped.
    out.Error = Status::Error(
        fmt::format("{} {}: api-client does not follow HTTP redirects", OpName(method),
                    text::Quote(xnet::RedactURL(resp.Header("Location")))),
        ErrorKind::kOther);
    return out;
  }
  // The body is still decoded after this error, but a decode error does not replace it.
  if (r.status > 299) {
    out.Error =
        Status::Error(fmt::format("HTTP Status Code: {} [sending {} bytes]", resp.Status, size),
                      ErrorKind::kOther);
  }

  bool decoded = false;
  // Decoding is skipped when there is no result callback, when Content-Length is 0, or for HEAD.
  // An unknown length (-1) still decodes.
  if (result && content_length != 0 && method != "HEAD") {
    decoded = true;
    Status st;
    if (OnlyWhiteSpace(r.body)) {
      // Nothing to decode: a failure only when a body was announced.
      if (content_length > 0) st = Status::Error("unexpected EOF", ErrorKind::kInvalid);
    } else {
      st = result(r.body);
    }
    if (!st.ok() && out.Error.ok()) out.Error = st;
  }
  // A payload is logged only when the request succeeded and the body was not handed to the
  // decoder.
  ConsumePayload(method, path, r.body, !out.Error.ok() || decoded);
  return out;
}

Stats GetStats() {
  Stats total;
  Registry& reg = Clients();
  std::lock_guard<std::mutex> lk(reg.mu);
  // The totals cover every client ever created, including those already destroyed.
  for (const auto& c : reg.all) {
    Stats s = Snapshot(*c);
    total.requests += s.requests;
    total.bytes_sent += s.bytes_sent;
    for (const auto& [seg, n] : s.bytes_by_segment) total.bytes_by_segment[seg] += n;
  }
  return total;
}

ApiResult Client::PostSamples(const std::vector<QuerySample>& samples) {
  return makeRequest("POST", "/queries/samples", {}, RequestBody::Json(samples));
}

ApiResult Client::PostAsserts(const std::vector<Assert>& asserts) {
  return makeRequest("POST", "/asserts/asserts", {}, RequestBody::Json(asserts));
}

std::shared_ptr<Client> NewClient(std::string token, xnet::Client& http) {
  std::shared_ptr<Client> c(new Client(std::move(token), http));
  Registry& reg = Clients();
  std::lock_guard<std::mutex> lk(reg.mu);
  // The counters are registered right away, so the process totals include this client from its
  // first request.
  reg.all.push_back(c->counters_);
  return c;
}

std::shared_ptr<Client> NewClient(std::string token) {
  // A single transport is shared by every client made this way and is never destroyed.
  static xnet::CurlClient* curl = new xnet::CurlClient();
  return NewClient(std::move(token), *curl);
}

}  // namespace tw::apiclient
