// Checks run on arbitrary credentials documents by the fuzz target and by
// the corpus test.
#pragma once

#include <string>
#include <string_view>

namespace tw::metricagent::fuzzing {

// Decodes `data` as a credentials document. Returns a description of a
// broken property, or empty.
std::string CheckCredentialsDocument(std::string_view data);

}  // namespace tw::metricagent::fuzzing
