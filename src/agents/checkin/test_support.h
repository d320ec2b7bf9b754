// Test helpers shared by the check-in and feature tests: a log capture and a
// recording stand-in for the API client.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agents/checkin/api.h"
#include "api-client/codec.h"
#include "log/log.h"

namespace tw::checkin::testing {

// Captures the log records (without date) for the lifetime of the object.
class LogCapture {
 public:
  explicit LogCapture(int level = log::INFO) {
    log::SetLevel(level);
    log::SetSink(std::make_unique<Sink>(state_));
  }
  ~LogCapture() {
    log::SetSink(nullptr);
    log::SetLevel(log::INFO);
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->text;
  }
  // How many records contain `needle`.
  int Count(const std::string& needle) const {
    std::lock_guard<std::mutex> lk(state_->mu);
    int n = 0;
    for (auto pos = state_->text.find(needle); pos != std::string::npos;
         pos = state_->text.find(needle, pos + needle.size())) {
      ++n;
    }
    return n;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::string text;
  };
  class Sink final : public log::Sink {
   public:
    explicit Sink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    void Write(std::string_view record) override {
      std::lock_guard<std::mutex> lk(s_->mu);
      s_->text.append(record);
    }
    bool WantsTimestamp() const override { return false; }

   private:
    std::shared_ptr<Shared> s_;
  };
  std::shared_ptr<Shared> state_ = std::make_shared<Shared>();
};

// Records each call with its JSON body as the API would receive it.
class RecordingApi final : public Api {
 public:
  struct Call {
    std::string path;
    std::string body;
  };

  apiclient::Reply CheckIn(std::uint64_t host_id, const std::string& agent,
                         const apiclient::AgentStatus& status) override {
    Record("/hosts/" + std::to_string(host_id) + "/agents/" + agent + "/checkin",
           apiclient::Encode(status));
    std::lock_guard<std::mutex> lk(mu_);
    if (!fail_with.empty()) return {Status::Error(fail_with), std::nullopt, ""};
    return answer;
  }
  Status CreateEvent(const apiclient::Event& event) override {
    Record("/events", apiclient::Encode(event));
    std::lock_guard<std::mutex> lk(mu_);
    if (!fail_with.empty()) return Status::Error(fail_with);
    return Status::Ok();
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

  // Set before the calls under test.
  apiclient::Reply answer{Status::Ok(), 200, "200 OK"};
  std::string fail_with;  // non-empty: every call fails with this error

 private:
  void Record(std::string path, const Result<std::string>& body) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(
        {std::move(path), body.ok() ? *body : "encode error: " + body.status().message()});
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace tw::checkin::testing
