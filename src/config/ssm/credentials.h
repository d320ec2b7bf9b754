// Credentials for signing requests, found through the standard chain.
//
// Order: the environment (AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY /
// AWS_SESSION_TOKEN); the profile of the shared credentials and config
// files; then either the container endpoint (when
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI is set) or the
// instance metadata service (IMDSv2, session token first; endpoint
// AWS_EC2_METADATA_SERVICE_ENDPOINT, off when AWS_EC2_METADATA_DISABLED is
// "true"). A profile named by AWS_PROFILE that exists in neither file is an
// error rather than a reason to fall back to the machine's own role.
//
// Secrets never appear in error messages or log lines.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "config/ssm/environment.h"
#include "config/ssm/shared_files.h"
#include "core/errors/errors.h"
#include "xnet/http/http.h"

namespace tw::config::ssm {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  // When temporary credentials stop working; nullopt for long-term keys.
  std::optional<std::chrono::system_clock::time_point> expiration;
  std::string source;  // "environment", "shared profile NAME", "container", "instance metadata"
};

// One pass over the chain.
Result<Credentials> ResolveCredentials(const Env& env, const Profile& profile, xnet::Client& http);

// The JSON document of the container and instance endpoints:
// {"AccessKeyId", "SecretAccessKey", "Token", "Expiration" (RFC 3339)} and,
// from the instance endpoint, "Code" = "Success".
Result<Credentials> DecodeCredentialsDocument(std::string_view body);

// Keeps the credentials of the last resolution until five minutes before
// they expire. Safe to share between threads.
class CredentialCache {
 public:
  using Resolver = std::function<Result<Credentials>()>;
  using Now = std::function<std::chrono::system_clock::time_point()>;
  explicit CredentialCache(Resolver resolve, Now now = &std::chrono::system_clock::now);

  Result<Credentials> Get();

 private:
  Resolver resolve_;
  Now now_;
  std::mutex mu_;
  std::optional<Credentials> cached_;  // guarded by mu_
};

}  // namespace tw::config::ssm
