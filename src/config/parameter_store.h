// The cloud parameter store as the option framework sees it: one paged
// get-parameters-by-path operation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/errors/errors.h"

namespace tw::config {

struct Parameter {
  std::string name;
  std::string value;
};

struct ParametersPage {
  std::vector<Parameter> parameters;
  std::optional<std::string> next_token;  // absent on the last page
};

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // One page of the parameters under `path`. A request failure is an error;
  // an exchange that produced no response object yields nullopt.
  virtual Result<std::optional<ParametersPage>> GetParametersByPath(
      const std::string& path, bool recursive, bool with_decryption,
      const std::optional<std::string>& next_token) = 0;
};

}  // namespace tw::config
