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
#include "agents/dbagent/query_tags.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/features/features.h"
#include "agents/metricagent/samples.h"
#include "agents/queries/digest_queue.h"
#include "agents/tags/tags.h"
#include "api-client/client.h"

namespace tw::metricagent {

class ServiceApi final : public checkin::Api,
                         public features::Api,
                         public eventreporter::EventClient,
                         public tags::TagsClient,
                         public sendstuff::VarsClient,
                         public queries::QueriesApi,
                         public dbagent::QueryTagsApi,
                         public SamplesApi {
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
  // queries::QueriesApi
  Status BulkCreate(const std::vector<apiclient::Query>& queries) override;
  // dbagent::QueryTagsApi: the same PUT /queries, with the answer's status
  apiclient::Reply BulkCreateTags(const std::vector<apiclient::Query>& queries) override;
  // SamplesApi
  Status PostSamples(const std::vector<apiclient::QuerySample>& samples) override;

 private:
  std::shared_ptr<apiclient::Client> client_;
};

}  // namespace tw::metricagent
