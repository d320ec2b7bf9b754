// The parameter store client: GetParametersByPath over the JSON protocol,
// signed with Signature Version 4 through the agent's HTTP client.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/parameter_store.h"
#include "config/ssm/credentials.h"
#include "config/ssm/environment.h"
#include "core/errors/errors.h"
#include "xnet/http/http.h"

namespace tw::config::ssm {

struct ClientOptions {
  std::string region;
  std::string endpoint;  // base URL, e.g. "https://ssm.eu-west-1.amazonaws.com/"
  std::shared_ptr<CredentialCache> credentials;
  std::shared_ptr<xnet::Client> http;  // the real client when null
  // Bound on each request, answer included. The store is read at start-up,
  // before the network settings exist, so no other time-out applies.
  std::chrono::milliseconds timeout{10000};
};

class Client final : public ParameterStore {
 public:
  explicit Client(ClientOptions options);

  // Sends one request. A transport failure, missing credentials or an error
  // answer of the service is an error; the message names the service's
  // error type and text, never a secret.
  Result<std::optional<ParametersPage>> GetParametersByPath(
      const std::string& path, bool recursive, bool with_decryption,
      const std::optional<std::string>& next_token) override;

 private:
  ClientOptions o_;
};

// The request body.
std::string EncodeRequest(const std::string& path, bool recursive, bool with_decryption,
                          const std::optional<std::string>& next_token);

// A 200 answer's body. An empty body, or "null", is no response object.
Result<std::optional<ParametersPage>> DecodeResponse(std::string_view body);

// An error answer: "ssm: GetParametersByPath: TYPE: MESSAGE (HTTP STATUS)".
Status DecodeError(int status, std::string_view body);

// A client set up from the process environment and shared files (region,
// endpoint, credential chain); credentials are looked up at the first
// request. Null, with a warning saying why, when no usable region or
// endpoint is configured or the named profile does not exist.
std::unique_ptr<ParameterStore> NewClientFromEnvironment(
    const Env& env, std::shared_ptr<xnet::Client> http = nullptr);

// The option framework's default factory: NewClientFromEnvironment on the
// process environment.
std::unique_ptr<ParameterStore> NewDefaultClient();

}  // namespace tw::config::ssm
