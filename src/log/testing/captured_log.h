// Test helper: sends the process log to memory for the life of the object
// and gives back its records without the date and time header. The one way
// tests look at what the agent logged; tasks may log from any thread.
//
//   log::testing::CapturedLog log(log::INFO);
//   ... run the code ...
//   EXPECT_THAT(log.Lines(), ElementsAre("[WARN] ConnectToDB: refused"));
#pragma once

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace tw::log::testing {

class CapturedLog {
 public:
  explicit CapturedLog(int level = INFO) {
    SetLevel(level);
    SetSink(std::make_unique<Sink>(shared_));
  }
  ~CapturedLog() {
    SetSink(nullptr);
    SetLevel(INFO);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Every record so far, as written.
  std::string Text() const {
    std::lock_guard<std::mutex> lk(shared_->mu);
    return shared_->text;
  }
  // Every record so far without its newline and its " pid[N]" part, e.g.
  // "[WARN] ConnectToDB: refused".
  std::vector<std::string> Lines() const {
    static const std::regex kPid(R"( pid\[\d+\])");
    std::lock_guard<std::mutex> lk(shared_->mu);
    std::vector<std::string> out;
    for (const std::string& r : shared_->records) {
      std::string line = std::regex_replace(r, kPid, "");
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(std::move(line));
    }
    return out;
  }
  // How many times `needle` occurs in the text.
  int Count(const std::string& needle) const {
    std::lock_guard<std::mutex> lk(shared_->mu);
    int n = 0;
    for (auto pos = shared_->text.find(needle); pos != std::string::npos;
         pos = shared_->text.find(needle, pos + needle.size())) {
      ++n;
    }
    return n;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::string text;
    std::vector<std::string> records;
  };
  class Sink final : public log::Sink {
   public:
    explicit Sink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    void Write(std::string_view record) override {
      std::lock_guard<std::mutex> lk(s_->mu);
      s_->text.append(record);
      s_->records.emplace_back(record);
    }
    bool WantsTimestamp() const override { return false; }

   private:
    std::shared_ptr<Shared> s_;
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tw::log::testing
