// The rate lists last seen per rates variable and category, so that a pass
// publishes a category's newest rate only when its list has moved on.
#pragma once

#include <cstddef>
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
  // Forgets every category of `var` not in `present` (the categories of the
  // current page): names come from the watched process (keyspaces, error
  // codes) and must not pile up for the life of the agent. A category that
  // comes back later is new again.
  void ForgetOthers(std::string_view var, const std::vector<std::string_view>& present);
  // Categories stored for `var`.
  std::size_t size(std::string_view var) const;

 private:
  // Keyed by variable, then category: two rates variables may share
  // category names, and each must be compared with its own last list.
  std::map<std::string, std::map<std::string, std::vector<double>, std::less<>>, std::less<>>
      error_rate_;
};

}  // namespace tw::debugvars
