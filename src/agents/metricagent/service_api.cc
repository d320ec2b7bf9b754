/*
 * Implements each interface call as a single call on the shared API client. Calls whose callers
 * only need success return the client's error status. CheckIn, ModifyTags, ReportVariables and
 * BulkCreateTags instead pass the response and error through ToReply, so the caller also gets the
 * status code and text.
 */
#include "agents/metricagent/service_api.h"

namespace tw::metricagent {

apiclient::Reply ServiceApi::CheckIn(std::uint64_t host_id, const std::string& agent,
                                     const apiclient::AgentStatus& status) {
  apiclient::ApiResult r = client_->Agents.CheckIn(host_id, agent, status);
  return apiclient::ToReply(r.response, r.Error);
}

Status ServiceApi::CreateEvent(const apiclient::Event& event) {
  // Events.Create takes a mutable event, so the const argument is copied first; any fields the
  // client fills in stay in the copy.
  apiclient::Event copy = event;
  return client_->Events.Create(copy).Error;
}

Status ServiceApi::PublishFeatures(std::uint64_t host_id, const std::string& agent,
                                   const std::vector<apiclient::AgentFeature>& features) {
  return client_->Agents.PublishFeatures(host_id, agent, features).Error;
}

// Passes the caller's own event, so fields the client sets, such as Group, are visible to the
// caller afterwards.
Status ServiceApi::Create(apiclient::Event& event) { return client_->Events.Create(event).Error; }

apiclient::Reply ServiceApi::ModifyTags(std::uint64_t host_id,
                                        const apiclient::TagsPayload& payload) {
  apiclient::ApiResult r = client_->Hosts.ModifyTags(host_id, payload.additions, payload.removals);
  return apiclient::ToReply(r.response, r.Error);
}

apiclient::Reply ServiceApi::ReportVariables(std::uint64_t host_id, const sendstuff::Vars& vars) {
  apiclient::ApiResult r = client_->Hosts.ReportVariables(host_id, vars);
  return apiclient::ToReply(r.response, r.Error);
}

Status ServiceApi::BulkCreate(const std::vector<apiclient::Query>& queries) {
  return client_->Queries.BulkCreate(queries).Error;
}

apiclient::Reply ServiceApi::BulkCreateTags(const std::vector<apiclient::Query>& queries) {
  // Makes the same request as BulkCreate, but returns a reply that keeps the answer's status.
  apiclient::ApiResult r = client_->Queries.BulkCreate(queries);
  return apiclient::ToReply(r.response, r.Error);
}

Status ServiceApi::PostSamples(const std::vector<apiclient::QuerySample>& samples) {
  return client_->PostSamples(samples).Error;
}

}  // namespace tw::metricagent
