// A recording stand-in for the feature publication endpoint.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agents/features/features.h"
#include "api-client/codec.h"

namespace tw::features::testing {

// Every PublishFeatures call is recorded under mu_, so a test can read Calls() while agent tasks
// are still publishing.
class RecordingApi final : public Api {
 public:
  struct Call {
    std::string path;
    std::string body;
  };
  Status PublishFeatures(std::uint64_t host_id, const std::string& agent,
                         const std::vector<apiclient::AgentFeature>& features) override {
    // Encoding runs before the lock is taken. If it fails, the recorded body is the encoder's
    // error message, so the failure still shows up in Calls().
    auto body = apiclient::Encode(features);
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back({"/hosts/" + std::to_string(host_id) + "/agents/" + agent + "/features",
                      body.ok() ? *body : body.status().message()});
    // The call is recorded even when it then fails.
    if (!fail_with_.empty()) return Status::Error(fail_with_);
    return Status::Ok();
  }
  // Returns a copy, so callers hold nothing inside the guarded vector.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  void FailWith(std::string error) {
    std::lock_guard<std::mutex> lk(mu_);
    fail_with_ = std::move(error);
  }

 private:
  std::mutex mu_;
  std::string fail_with_;
  std::vector<Call> calls_;
};

}  // namespace tw::features::testing
