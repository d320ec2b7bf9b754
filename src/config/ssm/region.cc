/*
 * Picks the region from the environment, then the profile, and builds the service base URL from a
 * configured endpoint or from the region. A configured URL goes through CheckURL, which either
 * rejects it or adds a trailing slash. The region is checked by ValidRegion before any endpoint
 * source is read.
 */
#include "config/ssm/region.h"

#include <strings.h>

namespace tw::config::ssm {
namespace {

std::optional<std::string> ProfileValue(const Profile& p, const std::string& key) {
  auto it = p.settings.find(key);
  if (it == p.settings.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

Result<std::string> CheckURL(std::string url, const char* from) {
  const bool http = url.rfind("http://", 0) == 0;
  const bool https = url.rfind("https://", 0) == 0;
  const std::size_t host_at = https ? 8 : 7;
  if ((!http && !https) || url.size() <= host_at ||
      url.find_first_of(" \t\r\n") != std::string::npos) {
    return Status::Error(std::string("ssm: invalid endpoint URL in ") + from, ErrorKind::kInvalid);
  }
  if (url.find('/', host_at) == std::string::npos) url.push_back('/');
  return url;
}

}  // namespace

bool ValidRegion(const std::string& region) {
  if (region.empty() || region.size() > 64) return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> ResolveRegion(const Env& env, const Profile& profile) {
  if (auto r = env("AWS_REGION")) return r;
  if (auto r = env("AWS_DEFAULT_REGION")) return r;
  return ProfileValue(profile, "region");
}

Result<std::string> ResolveEndpoint(const Env& env, const Profile& profile,
                                    const std::string& region) {
  // This check runs even when a configured URL will be used, so region "a:b" fails even with
  // AWS_ENDPOINT_URL set.
  if (!ValidRegion(region)) return Status::Error("ssm: invalid region name", ErrorKind::kInvalid);
  auto ignore = env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
  if (!ignore || strcasecmp(ignore->c_str(), "true") != 0) {
    if (auto u = env("AWS_ENDPOINT_URL_SSM")) return CheckURL(*u, "AWS_ENDPOINT_URL_SSM");
    if (auto u = env("AWS_ENDPOINT_URL")) return CheckURL(*u, "AWS_ENDPOINT_URL");
    if (auto u = ProfileValue(profile, "endpoint_url")) return CheckURL(*u, "the profile");
  }
  const char* domain = region.rfind("cn-", 0) == 0 ? "amazonaws.com.cn" : "amazonaws.com";
  return "https://ssm." + region + "." + domain + "/";
}

}  // namespace tw::config::ssm
