// The environment as the parameter store client reads it: a lookup that
// tests can replace with a fixed table.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tw::config::ssm {

// The value of a variable; an unset or empty variable gives nullopt, so an
// exported-but-empty AWS_REGION= counts as not set.
using Env = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, read at each lookup.
Env ProcessEnv();

// A fixed table.
Env TableEnv(std::map<std::string, std::string> table);

}  // namespace tw::config::ssm
