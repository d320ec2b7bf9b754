// Test helper: a log sink that appends every record, without the date and
// time header, to a shared string the test reads afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"

namespace tw::log::testing {

class CaptureSink final : public Sink {
 public:
  explicit CaptureSink(std::shared_ptr<std::string> out) : out_(std::move(out)) {}
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> lk(mu_);
    out_->append(record);
  }
  bool WantsTimestamp() const override { return false; }

 private:
  std::mutex mu_;
  std::shared_ptr<std::string> out_;
};

}  // namespace tw::log::testing
