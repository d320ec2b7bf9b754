// The service API as the control-plane tasks see it: each task names the
// few calls it needs as an interface of its own, and this one adapter backs
// all of them with the process's API client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agents/checkin/api.h"
#include "agents/common/sendstuff/vars.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/features/features.h"
#include "agents/tags/tags.h"
#include "api-client/client.h"

namespace tw::metricagent {

class ServiceApi final : public checkin::Api,
                         public features::Api,
                         public eventreporter::EventClient,
                         public tags::TagsClient,
                         public sendstuff::VarsClient {
 public:
  explicit ServiceApi(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  // checkin::Api
  apiclient::Reply CheckIn(std::uint64_t host_id, const std::string& agent,
                           const apiclient::AgentStatus& status) override;
  Status CreateEvent(const apiclient::Event& event) override;
  // features::Api
  Status PublishFeatures(std::uint64_t host_id, const std::string& agent,
                         const std::vector<apiclient::AgentFeature>& features) override;
  // eventreporter::EventClient
  Status Create(apiclient::Event& event) override;
  // tags::TagsClient
  apiclient::Reply ModifyTags(std::uint64_t host_id, const apiclient::TagsPayload& payload) override;
  // sendstuff::VarsClient
  apiclient::Reply ReportVariables(std::uint64_t host_id, const sendstuff::Vars& vars) override;

 private:
  std::shared_ptr<apiclient::Client> client_;
};

}  // namespace tw::metricagent
