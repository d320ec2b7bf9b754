#include "agents/metricagent/connect/testing/fuzz_check.h"

#include <nlohmann/json.hpp>

#include "agents/metricagent/connect/connect.h"

namespace tw::metricagent::fuzzing {

std::string CheckCredentialsDocument(std::string_view data) {
  Credentials out{{"kept", "on failure"}};
  const std::string err = ParseJsonCreds(data, out);
  if (err.empty()) {
    if (out.empty()) return "success with no credentials";
    if (out.count("kept") != 0 && data.find("kept") == std::string_view::npos) {
      return "success kept the previous credentials";
    }
    return "";
  }
  if (out.size() != 1 || out.count("kept") == 0) return "a failure changed the credentials";
  // The error is logged at every attempt: it locates the fault and never
  // quotes the document, so its size does not follow the input's.
  // A document that is not JSON is located, never quoted. (Well-formed ones
  // fail on their shape, and a member's name may be quoted by its start.)
  if (!nlohmann::json::accept(data) && err.find("; last read: '") != std::string::npos) {
    return "the error quotes a token: " + err;
  }
  if (err.size() > 300) return "the error is " + std::to_string(err.size()) + " bytes long";
  return "";
}

}  // namespace tw::metricagent::fuzzing
