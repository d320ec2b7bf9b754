#include "agents/tw-vitess-metrics/debugvars/error_rate.h"

namespace tw::debugvars {

bool ErrorRate::has(std::string_view var, std::string_view member) const {
  auto v = errorRate_.find(var);
  return v != errorRate_.end() && v->second.find(member) != v->second.end();
}

bool ErrorRate::equal(std::string_view var, std::string_view member,
                      const std::vector<double>& values) const {
  auto v = errorRate_.find(var);
  if (v == errorRate_.end()) return false;
  auto m = v->second.find(member);
  return m != v->second.end() && m->second == values;
}

void ErrorRate::copyRates(std::string_view var, std::string_view member,
                          const std::vector<double>& values) {
  auto v = errorRate_.find(var);
  if (v == errorRate_.end()) v = errorRate_.emplace(std::string(var), decltype(v->second){}).first;
  auto m = v->second.find(member);
  if (m == v->second.end()) {
    v->second.emplace(std::string(member), values);
  } else {
    m->second.assign(values.begin(), values.end());
  }
}

}  // namespace tw::debugvars
