// The whitelist/blacklist filter on sample texts, applied just before
// delivery. RE2 only: matching takes linear time whatever the pattern.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "agents/queryagent/filter/filter.h"
#include "core/errors/errors.h"

namespace tw::filter {

class PatternFilter final : public Filter {
 public:
  // Compiles each non-empty text; an empty one leaves that list absent.
  // Fails with "Invalid whitelist pattern: " or "Invalid blacklist
  // pattern: " and the compiler's message.
  static ::tw::Result<std::shared_ptr<const PatternFilter>> New(const std::string& whitelist,
                                                                const std::string& blacklist);

  // False when the blacklist matches somewhere in the text, or when the
  // whitelist matches nowhere in it.
  bool CanSample(std::string_view text) const;
  Result Check(sync::TimePoint, const query::Event& e, Result r) override {
    return CanSample(e.Text()) ? r : r | Result::kDrop;
  }

 private:
  std::unique_ptr<RE2> whitelist_, blacklist_;
};

}  // namespace tw::filter
