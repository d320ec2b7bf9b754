/*
 * Two Env lookups, one over the process environment and one over a fixed map; both treat an empty
 * value as unset.
 */
#include "config/ssm/environment.h"

#include <cstdlib>
#include <memory>
#include <utility>

namespace tw::config::ssm {

Env ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
}

Env TableEnv(std::map<std::string, std::string> table) {
  // The shared pointer lets every copy of the returned function share one immutable map.
  auto t = std::make_shared<const std::map<std::string, std::string>>(std::move(table));
  return [t](std::string_view name) -> std::optional<std::string> {
    auto it = t->find(std::string(name));
    if (it == t->end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

}  // namespace tw::config::ssm
