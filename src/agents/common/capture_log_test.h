// Test helper: sends the process log to memory and gives back its records
// without the process id, e.g. "[WARN] ConnectToDB: refused".
#pragma once

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "log/log.h"

namespace tw::common::testing {

// Construction sets the process log's level and makes this object's sink its output. Nothing is
// restored afterwards; a later CapturedLog just replaces it.
class CapturedLog {
 public:
  struct Records {
    std::mutex mu;
    std::vector<std::string> lines;
  };

  // The records are shared with the sink, so they stay valid for as long as the log still holds
  // that sink.
  explicit CapturedLog(int level) : records_(std::make_shared<Records>()) {
    log::SetLevel(level);
    log::SetSink(std::make_unique<Sink>(records_));
  }

  std::vector<std::string> Lines() const {
    // Also takes the blank before it: "[WARN] pid[12] x" becomes "[WARN] x".
    static const std::regex kPid(R"( pid\[\d+\])");
    std::lock_guard<std::mutex> lk(records_->mu);
    std::vector<std::string> out;
    for (const std::string& r : records_->lines) out.push_back(std::regex_replace(r, kPid, ""));
    return out;
  }

 private:
  class Sink final : public log::Sink {
   public:
    explicit Sink(std::shared_ptr<Records> r) : r_(std::move(r)) {}
    void Write(std::string_view record) override {
      std::lock_guard<std::mutex> lk(r_->mu);
      std::string s(record);
      // Each record ends with one newline, which is dropped so lines compare as plain text.
      if (!s.empty() && s.back() == '\n') s.pop_back();
      r_->lines.push_back(std::move(s));
    }
    // No timestamp, so lines are the same from run to run.
    bool WantsTimestamp() const override { return false; }

   private:
    std::shared_ptr<Records> r_;
  };

  std::shared_ptr<Records> records_;
};

}  // namespace tw::common::testing
