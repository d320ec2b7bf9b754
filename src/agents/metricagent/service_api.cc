#include "agents/metricagent/service_api.h"

#include <atomic>

namespace tw::metricagent {

namespace {

std::optional<int> CodeOf(const std::optional<apiclient::ApiResponse>& r) {
  if (!r) return std::nullopt;
  return r->StatusCode;
}

std::atomic<ServiceApi*> g_services{nullptr};

}  // namespace

Result<checkin::Answer> ServiceApi::CheckIn(std::uint64_t host_id, const std::string& agent,
                                            const apiclient::AgentStatus& status) {
  apiclient::ApiResult r = client_->Agents.CheckIn(host_id, agent, status);
  if (!r.ok()) return r.Error;
  checkin::Answer answer;
  if (r.Response) {
    answer.code = r.Response->StatusCode;
    answer.status_text = r.Response->Status;
  }
  return answer;
}

Status ServiceApi::CreateEvent(const apiclient::Event& event) {
  apiclient::Event copy = event;
  return client_->Events.Create(copy).Error;
}

Status ServiceApi::PublishFeatures(std::uint64_t host_id, const std::string& agent,
                                   const std::vector<apiclient::AgentFeature>& features) {
  return client_->Agents.PublishFeatures(host_id, agent, features).Error;
}

Status ServiceApi::Create(apiclient::Event& event) { return client_->Events.Create(event).Error; }

tags::Reply ServiceApi::ModifyTags(std::uint64_t host_id, const apiclient::TagsPayload& payload) {
  apiclient::ApiResult r = client_->Hosts.ModifyTags(host_id, payload.Additions, payload.Removals);
  return {r.Error, CodeOf(r.Response)};
}

sendstuff::Reply ServiceApi::ReportVariables(std::uint64_t host_id, const sendstuff::Vars& vars) {
  apiclient::ApiResult r = client_->Hosts.ReportVariables(host_id, vars);
  sendstuff::Reply reply{r.Error, CodeOf(r.Response), {}};
  if (r.Response) reply.status_text = r.Response->Status;
  return reply;
}

ServiceApi* Services() { return g_services.load(); }

void SetServices(std::shared_ptr<apiclient::Client> client) {
  // Leaked on purpose: detached tasks keep references until the process ends.
  g_services.store(new ServiceApi(std::move(client)));
}

Status ServiceApi::BulkCreate(const std::vector<apiclient::Query>& queries) {
  return client_->Queries.BulkCreate(queries).Error;
}

Status ServiceApi::PostSamples(const std::vector<apiclient::QuerySample>& samples) {
  return client_->PostSamples(samples).Error;
}

}  // namespace tw::metricagent
