/*
 * Keeps, for each rates variable and each of its categories, the last list of rates seen. has and
 * equal let a pass compare a new list with the stored one, copyRates stores the new list, and
 * ForgetOthers drops the categories that are no longer on the page. Both map levels use
 * std::less<>, so string_view keys are looked up without building a std::string.
 */
#include "agents/tw-vitess-metrics/debugvars/error_rate.h"

#include <algorithm>

namespace tw::debugvars {

bool ErrorRate::has(std::string_view var, std::string_view member) const {
  auto v = error_rate_.find(var);
  return v != error_rate_.end() && v->second.find(member) != v->second.end();
}

bool ErrorRate::equal(std::string_view var, std::string_view member,
                      const std::vector<double>& values) const {
  auto v = error_rate_.find(var);
  if (v == error_rate_.end()) return false;
  auto m = v->second.find(member);
  return m != v->second.end() && m->second == values;
}

void ErrorRate::copyRates(std::string_view var, std::string_view member,
                          const std::vector<double>& values) {
  auto v = error_rate_.find(var);
  // The variable's inner map is created on first store; has and equal never create it.
  if (v == error_rate_.end()) v = error_rate_.emplace(std::string(var), decltype(v->second){}).first;
  auto m = v->second.find(member);
  if (m == v->second.end()) {
    v->second.emplace(std::string(member), values);
  } else {
    // Overwrites in place, reusing the vector's storage; the length may change.
    m->second.assign(values.begin(), values.end());
  }
}

void ErrorRate::ForgetOthers(std::string_view var, const std::vector<std::string_view>& present) {
  auto v = error_rate_.find(var);
  if (v == error_rate_.end()) return;
  // An empty page removes the variable entirely, so size then reports 0.
  if (present.empty()) {
    error_rate_.erase(v);
    return;
  }
  // The keep list is sorted once so each stored category costs a binary search; duplicates in
  // present are harmless.
  std::vector<std::string_view> keep(present);
  std::sort(keep.begin(), keep.end());
  std::erase_if(v->second, [&keep](const auto& entry) {
    return !std::binary_search(keep.begin(), keep.end(), std::string_view(entry.first));
  });
}

std::size_t ErrorRate::size(std::string_view var) const {
  auto v = error_rate_.find(var);
  return v == error_rate_.end() ? 0 : v->second.size();
}

}  // namespace tw::debugvars
