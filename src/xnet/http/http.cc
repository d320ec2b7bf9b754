#include "xnet/http/http.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "log/log.h"
#include "core/text/text.h"
#include "xnet/http/header_lines.h"
#include "xnet/http/settings.h"

namespace tw::xnet {
namespace {

using Clock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per thread, kept between requests so that its connections
// are reused. It is remade when the network settings change, so no
// connection, name entry or TLS state outlives the settings it was made
// under. Requests that open their sockets in another network namespace
// get a handle of their own (see Request::open_socket).
struct ThreadHandle {
  CURL* easy = nullptr;
  std::shared_ptr<const NetSettings> settings;
  ~ThreadHandle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  CURL* For(const std::shared_ptr<const NetSettings>& s) {
    if (easy != nullptr && settings != s) {
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (easy == nullptr) {
      easy = curl_easy_init();
      settings = s;
    } else {
      curl_easy_reset(easy);
    }
    return easy;
  }
};

enum class Abort { kNone, kCanceled, kHeaderTimeout, kTlsTimeout, kStopped, kTooLarge,
                   kHeadersTooLarge };

struct Transfer {
  const Request* req = nullptr;
  CURL* easy = nullptr;
  HeaderState hs;  // hs.head is the response
  Abort abort = Abort::kNone;
  Clock::time_point start;
  std::chrono::milliseconds header_timeout{0};
  std::chrono::milliseconds tls_timeout{0};  // zero unless the URL is https
  // Sockets opened for this transfer, and when one was first seen connected:
  // the handshake bound runs from then.
  std::vector<curl_socket_t> socks;
  std::optional<Clock::time_point> tcp_up;
  // Dialer mode.
  const proxy::Dialer* dialer = nullptr;
  std::string dial_address;
  proxy::IoLimits dial_limits;
  Status dial_error;
};

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  switch (TakeHeaderLine(t->hs, std::string_view(data, len))) {
    case HeaderStep::kMore:
      return len;
    case HeaderStep::kTooLarge:
      t->abort = Abort::kHeadersTooLarge;
      return 0;
    case HeaderStep::kHeadDone:
      if (t->req->on_head && !t->req->on_head(t->hs.head)) {
        t->abort = Abort::kStopped;
        return 0;
      }
      return len;
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  if (t->req->on_body) {
    if (!t->req->on_body(std::string_view(data, len))) {
      t->abort = Abort::kStopped;
      return 0;
    }
  } else {
    if (len > t->req->max_body - std::min(t->req->max_body, t->hs.head.body.size())) {
      t->abort = Abort::kTooLarge;
      t->hs.head.body.clear();
      t->hs.head.body.shrink_to_fit();
      return 0;
    }
    t->hs.head.body.append(data, len);
  }
  return len;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  if ((t->req->cancel != nullptr && t->req->cancel->load(std::memory_order_relaxed)) ||
      (t->req->canceled && t->req->canceled())) {
    t->abort = Abort::kCanceled;
    return 1;
  }
  if (!t->hs.got_status && t->tls_timeout.count() > 0 && !t->socks.empty()) {
    // Connected (TCP) but no TLS session yet: a peer that accepts and then
    // stays silent is given the handshake bound, not the whole time-out.
    curl_off_t tls_us = 0;
    curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &tls_us);
    if (tls_us == 0) {
      const auto now = Clock::now();
      if (!t->tcp_up) {
        for (curl_socket_t fd : t->socks) {
          sockaddr_storage peer{};
          socklen_t len = sizeof peer;
          if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) t->tcp_up = now;
        }
      }
      if (t->tcp_up && now - *t->tcp_up > t->tls_timeout) {
        t->abort = Abort::kTlsTimeout;
        return 1;
      }
    }
  }
  if (!t->hs.got_status && t->header_timeout.count() > 0) {
    curl_off_t sent_us = 0;
    curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &sent_us);
    if (sent_us > 0) {
      auto waited = Clock::now() - t->start - std::chrono::microseconds(sent_us);
      if (waited > t->header_timeout) {
        t->abort = Abort::kHeaderTimeout;
        return 1;
      }
    }
  }
  return 0;
}

curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(ud);
  if (purpose != CURLSOCKTYPE_IPCXN) {
    return ::socket(addr->family, addr->socktype, addr->protocol);
  }
  auto conn = t->dialer->Dial("tcp", t->dial_address, t->dial_limits);
  if (!conn.ok()) {
    t->dial_error = conn.status();
    return CURL_SOCKET_BAD;
  }
  const curl_socket_t fd = conn->Release();
  t->socks.push_back(fd);
  return fd;
}

// Direct connections: the socket as libcurl would make it (or as the
// request's opener makes it), remembered for the handshake bound.
curl_socket_t OnOpenPlainSocket(void* ud, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(ud);
  const curl_socket_t fd =
      t->req->open_socket
          ? t->req->open_socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol)
          : ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD) t->socks.push_back(fd);
  return fd;
}

int OnSockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

struct UrlParts {
  std::string scheme, host, port;
};

bool SplitURL(const std::string& url, UrlParts& out) {
  CURLU* u = curl_url();
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  auto get = [&](CURLUPart part, std::string& dst, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, flags) != CURLUE_OK) return false;
    dst = v;
    curl_free(v);
    return true;
  };
  ok = ok && get(CURLUPART_SCHEME, out.scheme, 0) && get(CURLUPART_HOST, out.host, 0) &&
       get(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  return ok;
}

std::string GoMethod(std::string_view m) {
  std::string out(m);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(out[i]))
                                      : std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

std::string PathAndQuery(const std::string& url) {
  std::size_t scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
  if (start == std::string::npos) return "/";
  std::string out = url.substr(start);
  if (std::size_t hash = out.find('#'); hash != std::string::npos) out.resize(hash);
  return out;
}

// Replaces every occurrence of `secret` in `text` with "xxxxx".
void MaskAll(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 5)) {
    text.replace(at, secret.size(), "xxxxx");
  }
}

// libcurl's own error texts may quote what it was given (an address with
// its user information, a proxy URL): every password the request carries is
// masked, as written and unescaped, before the text reaches a message.
void MaskRequestSecrets(std::string& text, const Request& req, const std::string& proxy_url) {
  for (const std::string* u : {&req.url, &proxy_url}) {
    if (u->empty()) continue;
    auto parsed = url::Parse(*u);
    if (parsed.ok() && parsed->has_password) MaskAll(text, parsed->password);
    // The password as written, whether or not the address parses.
    const std::size_t scheme = u->find("://");
    const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t at = u->rfind('@');
    if (at != std::string::npos && at > from) {
      const std::size_t colon = u->find(':', from);
      if (colon != std::string::npos && colon < at) {
        MaskAll(text, std::string_view(*u).substr(colon + 1, at - colon - 1));
      }
    }
  }
  if (req.sigv4) MaskAll(text, req.sigv4->secret_access_key);
}

}  // namespace

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

Result<Response> Do(const Request& req) {
  GlobalInit();
  const std::string what = GoMethod(req.method) + " " + text::Quote(RedactURL(req.url)) + ": ";
  if ((req.cancel != nullptr && req.cancel->load()) || (req.canceled && req.canceled())) {
    return Status::Error(what + "request canceled", ErrorKind::kCanceled);
  }
  std::shared_ptr<const NetSettings> s = CurrentNetSettings();
  thread_local ThreadHandle handle;
  // Connections opened in another namespace must never serve requests
  // meant for this one (the same address may be another peer there).
  thread_local ThreadHandle foreign_handle;
  CURL* easy = (req.open_socket ? foreign_handle : handle).For(s);
  if (easy == nullptr) return Status::Error(what + "cannot create a transfer", ErrorKind::kIO);

  UrlParts parts;
  if (!SplitURL(req.url, parts)) {
    return Status::Error(what + "invalid URL", ErrorKind::kInvalid);
  }

  Transfer t;
  t.req = &req;
  t.easy = easy;
  t.start = Clock::now();
  t.header_timeout = s->header_timeout;
  if (parts.scheme == "https") t.tls_timeout = s->tls_handshake_timeout;
  const std::chrono::milliseconds timeout = req.timeout.value_or(s->default_timeout);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s->connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  const long keep = std::max<long>(1, static_cast<long>(s->keepalive.count() / 1000));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, keep);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, keep);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(s->idle_timeout.count() / 1000));

  if (!req.on_body) {
    // An announced length over the limit fails before any body is read.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  // Method and body.
  const bool wants_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" ||
                          req.method == "PATCH";
  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (wants_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  // "Expect:" keeps libcurl from waiting for a 100 Continue. libcurl 7.88
  // lists such a removal entry among the SigV4 signed headers although it
  // sends no such header, and services then reject the signature; its own
  // Expect only appears for bodies over 1 MiB, which signed requests here
  // never carry, and would not be signed.
  if (wants_body && !req.sigv4) headers = curl_slist_append(headers, "Expect:");
  if (req.sigv4 && !req.sigv4->session_token.empty()) {
    headers = curl_slist_append(
        headers, ("X-Amz-Security-Token: " + req.sigv4->session_token).c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers_guard(headers, curl_slist_free_all);

  if (req.sigv4) {
    curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, req.sigv4->provider.c_str());
    curl_easy_setopt(easy, CURLOPT_USERNAME, req.sigv4->access_key_id.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, req.sigv4->secret_access_key.c_str());
  }

  // Proxy. The environment is never consulted by libcurl itself: the
  // settings captured it once, at set-up.
  std::string proxy_url =
      req.open_socket ? std::string() : ProxyFor(*s, parts.scheme, parts.host, parts.port);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy_url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_slist* resolve = nullptr;
  if (s->proxy_mode == NetSettings::ProxyMode::kDialer && s->dialer && !req.open_socket) {
    t.dialer = s->dialer.get();
    t.dial_address = parts.host + ":" + parts.port;  // an IPv6 host keeps its brackets
    t.dial_limits.cancel = req.cancel;
    auto deadline = t.start + s->connect_timeout;
    if (timeout.count() > 0) deadline = std::min(deadline, t.start + timeout);
    t.dial_limits.deadline = deadline;
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, OnSockOpt);
    // The dialer resolves the name (through the proxy when it tunnels), so
    // libcurl is given a stand-in address instead of looking it up itself.
    if (parts.host.find_first_not_of("0123456789.") != std::string::npos &&
        parts.host.front() != '[') {
      resolve = curl_slist_append(nullptr, (parts.host + ":" + parts.port + ":127.0.0.1").c_str());
      curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    }
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolve_guard(resolve, curl_slist_free_all);
  if (!t.dialer && (t.tls_timeout.count() > 0 || req.open_socket)) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OnOpenPlainSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  }

  // Certificates.
  const long verify = s->skip_verify ? 0L : 1L;
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify * 2);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);
  if (s->roots_pem) {
    curl_blob blob{const_cast<char*>(s->roots_pem->data()), s->roots_pem->size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  } else if (!s->roots_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, s->roots_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, s->roots_file.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  }

  const CURLcode rc = curl_easy_perform(easy);
  const auto finished = Clock::now();
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  if (code != 0) t.hs.head.status = static_cast<int>(code);

  if (rc == CURLE_OK || t.abort == Abort::kStopped) return std::move(t.hs.head);
  if (t.abort == Abort::kCanceled) {
    return Status::Error(what + "request canceled", ErrorKind::kCanceled);
  }
  if (t.abort == Abort::kTooLarge || (rc == CURLE_FILESIZE_EXCEEDED && !req.on_body)) {
    return Status::Error(what + fmt::format("response body larger than {} bytes", req.max_body),
                         ErrorKind::kInvalid);
  }
  if (t.abort == Abort::kHeadersTooLarge) {
    return Status::Error(what + fmt::format("response headers larger than {} bytes", kMaxHeaderBytes),
                         ErrorKind::kInvalid);
  }
  if (t.abort == Abort::kTlsTimeout) {
    return Status::Error(what + "net/http: TLS handshake timeout", ErrorKind::kTimeout);
  }
  if (t.abort == Abort::kHeaderTimeout) {
    return Status::Error(what + "timeout awaiting response headers", ErrorKind::kTimeout);
  }
  if (!t.dial_error.ok()) {
    ErrorKind kind = t.dial_error.kind();
    if (kind != ErrorKind::kTimeout && kind != ErrorKind::kCanceled) kind = ErrorKind::kIO;
    std::string detail = t.dial_error.message();
    MaskRequestSecrets(detail, req, proxy_url);
    return Status::Error(what + detail, kind);
  }
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  MaskRequestSecrets(detail, req, proxy_url);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (timeout.count() > 0 && finished - t.start >= timeout) {
      const std::string uri = PathAndQuery(req.url);
      log::Warnf("Cancelling request with uri {}", text::Quote(uri));
      log::Warnf("Request with uri {} successfully cancelled after {}", text::Quote(uri),
                 text::FormatDuration(Clock::now() - (t.start + timeout)));
    }
    return Status::Error(what + detail, ErrorKind::kTimeout);
  }
  return Status::Error(what + detail, ErrorKind::kIO);
}

}  // namespace tw::xnet
