// Where requests go: the region and the service endpoint.
#pragma once

#include <optional>
#include <string>

#include "config/ssm/environment.h"
#include "config/ssm/shared_files.h"
#include "core/errors/errors.h"

namespace tw::config::ssm {

// AWS_REGION, then AWS_DEFAULT_REGION, then the profile's "region"; nullopt
// when none is set.
std::optional<std::string> ResolveRegion(const Env& env, const Profile& profile);

// The base URL of the service, ending in "/" when it has no path of its
// own: AWS_ENDPOINT_URL_SSM, then AWS_ENDPOINT_URL, then the profile's
// "endpoint_url" (all skipped when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is
// "true"), else the regional public endpoint. A configured URL must be
// http or https; a region must be letters, digits and '-', because it
// becomes part of the host name and of the signature scope.
Result<std::string> ResolveEndpoint(const Env& env, const Profile& profile,
                                    const std::string& region);

bool ValidRegion(const std::string& region);

}  // namespace tw::config::ssm
