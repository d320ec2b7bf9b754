// The query identifiers whose samples keep their text even when sample text
// is disabled. Written once at start-up, read by sample delivery.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "core/errors/errors.h"

namespace tw::metricagent {

class SampleTextWhiteList {
 public:
  void Set(std::uint64_t id, bool allowed);
  // Absent identifiers are not allowed.
  bool Get(std::uint64_t id) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, bool> ids_;  // guarded by mu_
};

// The process-wide list.
SampleTextWhiteList& WhiteList();

// A query identifier as users write it: a 16-character text is hexadecimal
// (0000000000000123 is 0x123); anything else is tried as decimal first and
// taken as hexadecimal when that fails or gives zero.
Result<std::uint64_t> ParseQueryID(std::string_view text);

// Adds the identifiers of a list separated by ", " to `list`. Stops at the
// first piece that is not an identifier and returns its error; the pieces
// before it stay.
Status LoadSampleTextWhiteList(std::string_view text, SampleTextWhiteList& list);

}  // namespace tw::metricagent
