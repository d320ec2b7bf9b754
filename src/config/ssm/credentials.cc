/*
 * Finds request-signing credentials by walking a fixed chain, and caches the result.
 * ResolveCredentials tries the environment, then the selected profile, then exactly one network
 * source: the container endpoint when either container variable is set, otherwise the instance
 * metadata service unless it is disabled. Both network sources fetch a JSON document that
 * DecodeCredentialsDocument turns into Credentials, and each source writes its own name into
 * source. CredentialCache wraps a resolver and reuses its answer, under a mutex, until the refresh
 * margin before expiry. Every error is built by Failed, so each message starts with "ssm: ".
 */
#include "config/ssm/credentials.h"

#include <strings.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "log/log.h"

namespace tw::config::ssm {
namespace {

using namespace std::chrono_literals;

// Each metadata request gets this bound, and a lookup makes at most three of them (token, role
// list, document), so a failing lookup takes at most about three seconds.
constexpr auto kMetadataTimeout = 1s;  // off EC2 the address is a black hole
constexpr auto kContainerTimeout = 2s;
// CredentialCache::Get resolves again once the current time plus this margin reaches the
// expiration.
constexpr auto kRefreshMargin = 5min;
constexpr const char* kDefaultMetadataEndpoint = "http://169.254.169.254";
constexpr const char* kContainerHost = "http://169.254.170.2";

// The comparison ignores case, so "true", "TRUE" and "True" all count; an unset variable or any
// other text is false.
bool IsTrue(const std::optional<std::string>& v) {
  return v && strcasecmp(v->c_str(), "true") == 0;
}

// Values placed in request headers must pass this check, because a CR or LF would end the header
// line early.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

Status Failed(std::string what, ErrorKind kind = ErrorKind::kOther) {
  return Status::Error("ssm: " + std::move(what), kind);
}

// Accepts only UTC text of the form YYYY-MM-DDTHH:MM:SS, with optional fractional digits that are
// dropped, then "Z" or "+00:00". Any other offset or trailing text gives nullopt, and
// DecodeCredentialsDocument then stores no expiration.
std::optional<std::chrono::system_clock::time_point> ParseTime(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  // %n records how many characters the six fields consumed. It is not counted in sscanf's return
  // value, so 6 means every field matched.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) !=
      6) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(text).substr(static_cast<std::size_t>(used));
  if (!rest.empty() && rest.front() == '.') {  // fractional seconds
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  if (rest != "Z" && rest != "+00:00") return std::nullopt;
  // timegm reads these fields as UTC; mktime would apply the local time zone instead.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Far-future dates do not fit the clock's nanosecond range: they mean
  // "does not expire in this process's life".
  const std::time_t t = timegm(&tm);
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::time_point::max().time_since_epoch());
  if (t >= limit.count()) return std::chrono::system_clock::time_point::max();
  return std::chrono::system_clock::from_time_t(t);
}

// The long names win, and AWS_ACCESS_KEY and AWS_SECRET_KEY are read only when those are unset.
// Both a key and a secret are required; a missing session token becomes an empty string.
std::optional<Credentials> FromEnvironment(const Env& env) {
  auto id = env("AWS_ACCESS_KEY_ID");
  if (!id) id = env("AWS_ACCESS_KEY");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (!secret) secret = env("AWS_SECRET_KEY");
  if (!id || !secret) return std::nullopt;
  Credentials c;
  c.access_key_id = *id;
  c.secret_access_key = *secret;
  c.session_token = env("AWS_SESSION_TOKEN").value_or("");
  c.source = "environment";
  return c;
}

// Both key fields must be non-empty. A profile with only one of them yields nullopt, and the chain
// moves on.
std::optional<Credentials> FromProfile(const Profile& p) {
  auto get = [&p](const char* key) -> std::string {
    auto it = p.settings.find(key);
    return it == p.settings.end() ? std::string() : it->second;
  };
  Credentials c;
  c.access_key_id = get("aws_access_key_id");
  c.secret_access_key = get("aws_secret_access_key");
  if (c.access_key_id.empty() || c.secret_access_key.empty()) return std::nullopt;
  c.session_token = get("aws_session_token");
  c.source = "shared profile " + p.name;
  return c;
}

// The host of an absolute URL, brackets of an IPv6 literal kept.
std::string_view HostOf(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  url.remove_prefix(scheme_end + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // For "[::1]:80" the result is "[::1]". With no closing bracket, npos plus one wraps to zero and
  // the host is empty.
  if (!url.empty() && url.front() == '[') return url.substr(0, url.find(']') + 1);
  return url.substr(0, url.find(':'));
}

// Plain HTTP to the container endpoint is allowed only to hosts that cannot
// be somebody else's machine: the loopback and the container agents' own
// link-local addresses.
bool AllowedContainerURL(std::string_view url) {
  // Any https URL passes whatever its host; every scheme other than http fails.
  if (url.rfind("https://", 0) == 0) return true;
  if (url.rfind("http://", 0) != 0) return false;
  const std::string_view host = HostOf(url);
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]" ||
         host == "169.254.170.2" || host == "169.254.170.23" || host == "[fd00:ec2::23]";
}

// Precondition: one of the two container variables is set, as ResolveCredentials checks before
// calling. The relative form wins when both are set.
Result<Credentials> FromContainer(const Env& env, xnet::Client& http) {
  std::string url;
  if (auto rel = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    // Env never returns an empty string, so front() has a character to read; a missing leading
    // slash is added.
    url = kContainerHost + (rel->front() == '/' ? *rel : "/" + *rel);
  } else {
    url = *env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    if (!AllowedContainerURL(url)) {
      return Failed("container credentials URL must use https or a loopback host",
                    ErrorKind::kInvalid);
    }
  }
  xnet::Request req;
  req.url = url;
  req.timeout = kContainerTimeout;
  std::optional<std::string> auth;
  // The token file takes precedence over the token variable. Trailing CR and LF bytes are trimmed,
  // but a line break left inside the token is still rejected below.
  if (auto file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    std::ifstream f(*file, std::ios::binary);
    if (!f) return Failed("cannot read the container authorization token file", ErrorKind::kIO);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auth = std::move(text);
  } else {
    auth = env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (auth) {
    if (HasLineBreak(*auth))
      return Failed("invalid container authorization token", ErrorKind::kInvalid);
    req.headers.emplace_back("Authorization", *auth);
  }
  // A transport failure keeps the HTTP client's error kind. A non-200 answer reports only its
  // status, never the body.
  auto resp = http.Do(req);
  if (!resp.ok())
    return Failed("container credentials: " + resp.status().message(), resp.status().kind());
  if (resp->status != 200) {
    return Failed("container credentials: HTTP " + std::to_string(resp->status));
  }
  auto c = DecodeCredentialsDocument(resp->body);
  if (c.ok()) c->source = "container";
  return c;
}

Result<Credentials> FromInstanceMetadata(const Env& env, xnet::Client& http) {
  // Trailing slashes are stripped because every path appended below starts with "/", which would
  // otherwise be doubled.
  std::string base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(kDefaultMetadataEndpoint);
  while (!base.empty() && base.back() == '/') base.pop_back();

  // The session-token flow: a PUT obtains the token first, and each later GET carries it in a
  // header.
  xnet::Request token_req;
  token_req.method = "PUT";
  token_req.url = base + "/latest/api/token";
  token_req.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
  token_req.timeout = kMetadataTimeout;
  auto token = http.Do(token_req);
  if (!token.ok())
    return Failed("instance metadata: " + token.status().message(), token.status().kind());
  // An empty token or one containing a line break is refused, because it goes into a header of
  // every later request.
  if (token->status != 200 || token->body.empty() || HasLineBreak(token->body)) {
    return Failed("instance metadata: no session token (HTTP " + std::to_string(token->status) +
                  ")");
  }

  // The lambda captures token by reference and is called only within this function, while token is
  // still alive.
  auto get = [&](const std::string& path) -> Result<std::string> {
    xnet::Request req;
    req.url = base + path;
    req.headers = {{"X-aws-ec2-metadata-token", token->body}};
    req.timeout = kMetadataTimeout;
    auto resp = http.Do(req);
    if (!resp.ok())
      return Failed("instance metadata: " + resp.status().message(), resp.status().kind());
    if (resp->status != 200)
      return Failed("instance metadata: HTTP " + std::to_string(resp->status));
    return std::move(resp->body);
  };
  const std::string roles_path = "/latest/meta-data/iam/security-credentials/";
  auto roles = get(roles_path);
  if (!roles.ok()) return roles.status();
  // The role list may hold several lines; only the first role is used, with trailing CR and space
  // characters trimmed.
  std::string role = roles->substr(0, roles->find('\n'));
  while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
  // A role containing "/", "?" or "#" would change the requested path, so it is rejected.
  if (role.empty() || role.find_first_of("/?#") != std::string::npos) {
    return Failed("instance metadata: no instance role");
  }
  auto doc = get(roles_path + role);
  if (!doc.ok()) return doc.status();
  auto c = DecodeCredentialsDocument(*doc);
  if (c.ok()) c->source = "instance metadata";
  return c;
}

}  // namespace

Result<Credentials> DecodeCredentialsDocument(std::string_view body) {
  // The body holds secrets: no part of it goes into a message.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object())
    return Failed("credentials document is not a JSON object", ErrorKind::kInvalid);
  auto text = [&doc](const char* key) -> std::string {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Code is checked only when present: container documents omit it, while instance documents must
  // say "Success".
  if (doc.contains("Code") && text("Code") != "Success") {
    return Failed("credentials document reports a failure", ErrorKind::kInvalid);
  }
  Credentials c;
  c.access_key_id = text("AccessKeyId");
  c.secret_access_key = text("SecretAccessKey");
  c.session_token = text("Token");
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return Failed("credentials document lacks a key", ErrorKind::kInvalid);
  }
  // A missing or empty Expiration leaves expiration unset, and so does a present one that
  // ParseTime rejects.
  if (const std::string exp = text("Expiration"); !exp.empty()) c.expiration = ParseTime(exp);
  return c;
}

Result<Credentials> ResolveCredentials(const Env& env, const Profile& profile, xnet::Client& http) {
  if (auto c = FromEnvironment(env)) return *c;
  // This check runs after the environment, so environment keys still work when the named profile
  // is missing.
  if (profile.explicitly_named && !profile.found) {
    return Failed("profile \"" + profile.name + "\" not found in the shared files",
                  ErrorKind::kNotFound);
  }
  if (auto c = FromProfile(profile)) return *c;
  // Setting either container variable commits the chain to the container source. Its failure is
  // returned as it is, and the instance metadata service is never tried.
  if (env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI") || env("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    return FromContainer(env, http);
  }
  if (IsTrue(env("AWS_EC2_METADATA_DISABLED"))) {
    return Failed("no credentials found (environment, shared files; instance metadata disabled)",
                  ErrorKind::kNotFound);
  }
  auto c = FromInstanceMetadata(env, http);
  if (!c.ok()) {
    std::string why = c.status().message();
    // The nested message loses its own prefix. For example, "ssm: instance metadata: HTTP 404"
    // becomes "ssm: no credentials found (environment, shared files, instance metadata: HTTP
    // 404)".
    if (why.rfind("ssm: ", 0) == 0) why.erase(0, 5);
    return Failed("no credentials found (environment, shared files, " + why + ")",
                  ErrorKind::kNotFound);
  }
  return c;
}

CredentialCache::CredentialCache(Resolver resolve, Now now)
    : resolve_(std::move(resolve)), now_(std::move(now)) {}

// The lock is held across resolve_, so concurrent callers wait for one resolution rather than each
// starting their own.
Result<Credentials> CredentialCache::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  // Credentials without an expiration are reused indefinitely. With expiration E, a call at E
  // minus six minutes reuses them, since now plus five minutes is still before E; a call at E
  // minus four minutes resolves again.
  if (cached_ && (!cached_->expiration || now_() + kRefreshMargin < *cached_->expiration)) {
    return *cached_;
  }
  auto c = resolve_();
  // A failed resolution returns the error and leaves cached_ as it was, so the next call tries
  // again.
  if (!c.ok()) return c;
  log::Debugf("ssm: using credentials from {}", c->source);
  cached_ = *c;
  return c;
}

}  // namespace tw::config::ssm
