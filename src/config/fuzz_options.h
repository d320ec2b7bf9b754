// The option set both configuration fuzz targets parse into: one of each
// value kind, a bundle, and a token whose value must never reach an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"

namespace tw::config {

struct FuzzOptions {
  explicit FuzzOptions(std::vector<std::string> environment) {
    cfg.name = "fuzz";
    cfg.env_prefix = "TW";
    cfg.environment = std::move(environment);
    cfg.write_stdout = [](std::string_view) {};
    cfg.exit = [](int) {};
    cfg.Add(&token, "api-token", "");
    cfg.Add(&s, "s", "");
    cfg.Add(&n, "n", "");
    cfg.Add(&b, "b", "");
    cfg.Add(&d, "d", "");
    cfg.Add(&list, "list", "");
    cfg.AddBundle("bundle", "", {{"x", {"n=1", "b"}}});
  }
  FuzzOptions(const FuzzOptions&) = delete;  // the config points at the fields
  FuzzOptions& operator=(const FuzzOptions&) = delete;

  Config cfg;
  std::string token;
  std::string s;
  std::int64_t n = 0;
  bool b = false;
  Duration d{};
  StringSlice list;
};

}  // namespace tw::config
