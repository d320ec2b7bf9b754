// The rate lists last seen per rates variable and category, so that a pass
// publishes a category's newest rate only when its list has moved on.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tw::debugvars {

class ErrorRate {
 public:
  // Whether a list is stored for the category `member` of `var`.
  bool has(std::string_view var, std::string_view member) const;
  // Whether `values` equals the stored list (same length, equal elements).
  bool equal(std::string_view var, std::string_view member,
             const std::vector<double>& values) const;
  // Stores `values` as the category's new list.
  void copyRates(std::string_view var, std::string_view member, const std::vector<double>& values);

 private:
  // Keyed by variable, then category: two rates variables may share
  // category names, and each must be compared with its own last list.
  std::map<std::string, std::map<std::string, std::vector<double>, std::less<>>, std::less<>>
      errorRate_;
};

}  // namespace tw::debugvars
