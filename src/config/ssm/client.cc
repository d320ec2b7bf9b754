/*
 * Implements ParameterStore as a client that sends one signed JSON POST per page to the parameter
 * store's GetParametersByPath operation. EncodeRequest builds the body.
 * Client::GetParametersByPath gets credentials, signs and sends the request, and passes a 200
 * answer to DecodeResponse and any other status to DecodeError. NewClientFromEnvironment resolves
 * the profile, region and endpoint from the environment; when any of them cannot be found it logs
 * a warning and returns null. Credentials come from a CredentialCache that calls
 * ResolveCredentials with the same environment, profile and HTTP client.
 */
#include "config/ssm/client.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "config/ssm/region.h"
#include "config/ssm/shared_files.h"
#include "log/log.h"

namespace tw::config::ssm {
namespace {

constexpr const char* kTarget = "AmazonSSM.GetParametersByPath";
constexpr const char* kContentType = "application/x-amz-json-1.1";

// A missing or non-string member gives "", so a parameter whose Value is a number arrives with an
// empty value.
std::string StringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string EncodeRequest(const std::string& path, bool recursive, bool with_decryption,
                          const std::optional<std::string>& next_token) {
  nlohmann::json body = {
      {"Path", path}, {"Recursive", recursive}, {"WithDecryption", with_decryption}};
  // An empty token is treated as absent, so the body is then the same as for a first request.
  if (next_token && !next_token->empty()) body["NextToken"] = *next_token;
  // Invalid UTF-8 in a path is replaced rather than thrown on.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::optional<ParametersPage>> DecodeResponse(std::string_view body) {
  // Parsing with exceptions off marks bad input as discarded instead of throwing. An empty or
  // whitespace-only body, like a JSON null, means no response object.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return std::optional<ParametersPage>();
    }
    return Status::Error("ssm: GetParametersByPath: malformed answer", ErrorKind::kInvalid);
  }
  if (doc.is_null()) return std::optional<ParametersPage>();
  if (!doc.is_object()) {
    return Status::Error("ssm: GetParametersByPath: malformed answer", ErrorKind::kInvalid);
  }
  ParametersPage page;
  // An absent or null Parameters gives a page with no parameters, and elements that are not
  // objects are skipped.
  if (auto it = doc.find("Parameters"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) {
      return Status::Error("ssm: GetParametersByPath: malformed answer", ErrorKind::kInvalid);
    }
    for (const auto& p : *it) {
      if (!p.is_object()) continue;
      page.parameters.push_back({StringMember(p, "Name"), StringMember(p, "Value")});
    }
  }
  // A NextToken that is not a string is treated as absent, which marks this as the last page.
  if (auto it = doc.find("NextToken"); it != doc.end() && it->is_string()) {
    page.next_token = it->get<std::string>();
  }
  return std::optional<ParametersPage>(std::move(page));
}

// Only the text after the last '#' of __type is kept. For status 400 with
// {"__type":"x#Denied","message":"no"}, the text is "ssm: GetParametersByPath: Denied: no (HTTP
// 400)". A body that is not an object gives "UnknownError (HTTP 400)".
Status DecodeError(int status, std::string_view body) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  std::string type, message;
  if (doc.is_object()) {
    type = StringMember(doc, "__type");
    if (auto hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
    message = StringMember(doc, "message");
    if (message.empty()) message = StringMember(doc, "Message");
  }
  std::string text = "ssm: GetParametersByPath: ";
  text += type.empty() ? "UnknownError" : type;
  if (!message.empty()) text += ": " + message;
  text += " (HTTP " + std::to_string(status) + ")";
  return Status::Error(std::move(text));
}

Client::Client(ClientOptions options) : o_(std::move(options)) {
  // When the options bring no HTTP client, a new CurlClient is created.
  if (!o_.http) o_.http = std::make_shared<xnet::CurlClient>();
}

Result<std::optional<ParametersPage>> Client::GetParametersByPath(
    const std::string& path, bool recursive, bool with_decryption,
    const std::optional<std::string>& next_token) {
  // Credentials are requested on every call, before the request is built, and a failure ends the
  // call.
  auto creds = o_.credentials->Get();
  if (!creds.ok()) return creds.status();

  xnet::Request req;
  req.method = "POST";
  req.url = o_.endpoint;
  req.headers = {{"Content-Type", kContentType}, {"X-Amz-Target", kTarget}};
  req.body = EncodeRequest(path, recursive, with_decryption, next_token);
  req.timeout = o_.timeout;
  req.sigv4 = xnet::AwsSigV4{"aws:amz:" + o_.region + ":ssm", creds->access_key_id,
                             creds->secret_access_key, creds->session_token};
  auto resp = o_.http->Do(req);
  // A transport failure is returned unchanged. Only status 200 is decoded as a page.
  if (!resp.ok()) return resp.status();
  if (resp->status != 200) return DecodeError(resp->status, resp->body);
  return DecodeResponse(resp->body);
}

std::unique_ptr<ParameterStore> NewClientFromEnvironment(const Env& env,
                                                         std::shared_ptr<xnet::Client> http) {
  const Profile profile = LoadProfile(env);
  // A missing profile is fatal only when it was named explicitly; otherwise resolution continues.
  if (profile.explicitly_named && !profile.found) {
    log::Warnf("ssm: profile \"{}\" not found in the shared credentials or config file",
               profile.name);
    return nullptr;
  }
  auto region = ResolveRegion(env, profile);
  if (!region) {
    log::Warnf(
        "ssm: no region configured (AWS_REGION, AWS_DEFAULT_REGION or the profile's region)");
    return nullptr;
  }
  auto endpoint = ResolveEndpoint(env, profile, *region);
  if (!endpoint.ok()) {
    log::Warnf("{}", endpoint.status().message());
    return nullptr;
  }
  if (!http) http = std::make_shared<xnet::CurlClient>();
  ClientOptions o;
  o.region = *region;
  o.endpoint = std::move(*endpoint);
  o.http = http;
  // The lambda captures env, profile and http by value, so it stays usable after this function
  // returns.
  o.credentials = std::make_shared<CredentialCache>(
      [env, profile, http]() { return ResolveCredentials(env, profile, *http); });
  return std::make_unique<Client>(std::move(o));
}

// Builds the client from the process environment, using the default HTTP client.
std::unique_ptr<ParameterStore> NewDefaultClient() {
  return NewClientFromEnvironment(ProcessEnv());
}

}  // namespace tw::config::ssm
