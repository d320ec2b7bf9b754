// The outcome of one call to the service, as every control-plane task sees
// it: the answer's status when there was an answer, and the error when the
// call failed (no answer, or an answer whose status is not a success).
#pragma once

#include <optional>
#include <string>

#include "core/errors/errors.h"

namespace tw::apiclient {

struct Reply {
  Status error;
  std::optional<int> status_code;  // none: the call had no answer
  std::string status_text;         // with the code, e.g. "500 Internal Server Error"

  bool ok() const { return error.ok(); }
};

}  // namespace tw::apiclient
