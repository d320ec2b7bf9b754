// A health reporter for tests: keeps every report as a line, in order:
// "ok", "warn:<message>", "error:<message>", "unfinished:<message>", "exit".
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/health/health.h"

namespace tw::health::testing {

class Recorder final : public Reporter {
 public:
  void Ok() override { Add("ok"); }
  void Warn(std::string_view m) override { Add("warn:" + std::string(m)); }
  void Error(std::string_view m) override { Add("error:" + std::string(m)); }
  void Unfinished(std::string_view m) override { Add("unfinished:" + std::string(m)); }
  void Exit() override { Add("exit"); }

  std::vector<std::string> reports() const {
    std::lock_guard<std::mutex> lk(mu_);
    return reports_;
  }

 private:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lk(mu_);
    reports_.push_back(std::move(line));
  }

  mutable std::mutex mu_;
  std::vector<std::string> reports_;
};

}  // namespace tw::health::testing
