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
#include "log/testing/captured_log.h"

namespace tw::checkin::testing {

using LogCapture = log::testing::CapturedLog;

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
