// One method per endpoint of the service.
#include <fmt/format.h>

#include "api-client/client.h"

namespace tw::apiclient {

namespace {

// Strips ASCII whitespace from both ends, e.g. " main " becomes "main". All-blank input returns
// empty; once b is found, find_last_not_of cannot be npos.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Shared by both credential methods, which reject an empty type before any request is made.
Status EmptyHostType() { return Status::Error("empty host type", ErrorKind::kInvalid); }

}  // namespace

ApiResult AgentsService::CheckIn(std::uint64_t host_id, std::string_view agent,
                                 const AgentStatus& status) {
  // The status is encoded by the record encoders, and no reply body is decoded.
  return c_.makeRequest("POST", fmt::format("/hosts/{}/agents/{}/checkin", host_id, agent), {},
                        RequestBody::Json(status));
}

ApiResult AgentsService::PublishFeatures(std::uint64_t host_id, std::string_view agent,
                                         const std::vector<AgentFeature>& features) {
  return c_.makeRequest("POST", fmt::format("/hosts/{}/agents/{}/features", host_id, agent), {},
                        RequestBody::Json(features));
}

ApiValue<StringMap> AgentsService::GetConfig(std::uint64_t host_id, std::string_view agent) {
  ApiValue<StringMap> out;
  // The GET still carries an empty JSON object body; the reply is decoded into out.Value.
  ApiResult r = c_.makeRequest("GET", fmt::format("/hosts/{}/agents/{}/config", host_id, agent), {},
                               RequestBody::Json(EmptyObject{}), Into(out.Value));
  // Response and error are copied even on failure, so callers must check Error before trusting
  // Value.
  out.response = std::move(r.response);
  out.Error = std::move(r.Error);
  return out;
}

ApiResult AgentsService::ReportConfig(std::uint64_t host_id, std::string_view agent,
                                      const std::map<std::string, ConfigElem>& config) {
  ConfigData data;
  // Masking works on this copy, so the caller's map is left unchanged.
  data.Elems = config;
  for (auto& [name, elem] : *data.Elems) {
    // rfind(prefix, 0) == 0 is a prefix test: "secret-key" is masked even when Sensitive is false.
    const bool secret = elem.Sensitive || name.rfind("secret-", 0) == 0;
    // Only present, non-empty values are replaced, so null stays null and "" stays "".
    if (secret && elem.Value && !elem.Value->empty()) elem.Value = "secret";
  }
  // The service answers with the stored configuration, which the agent does
  // not need; it is read so that it is not reported as unexpected.
  StringMap stored;
  return c_.makeRequest("PUT",
                        fmt::format("/hosts/{}/agents/{}/config/current?version=1", host_id, agent),
                        {}, RequestBody::Json(data), Into(stored));
}

ApiResult AgentsService::SendProfile(std::uint64_t host_id, std::string_view agent,
                                     std::string_view profile, std::string_view bytes) {
  // The bytes are sent as a single Base64 JSON string built by EncodeBytes, passed on as text that
  // is already encoded.
  return c_.makeRequest("POST",
                        fmt::format("/hosts/{}/agents/{}/profiles/{}", host_id, agent, profile), {},
                        RequestBody::JsonText(EncodeBytes(bytes)));
}

ApiResult EventsService::Create(Event& event) {
  // The caller's event is changed: an empty Group is set to "system" and stays so after the call.
  if (event.Group.empty()) event.Group = "system";
  return c_.makeRequest("POST", "/events", {}, RequestBody::Json(event));
}

ApiResult HostsService::PutConfig(std::uint64_t host_id, const StringMap& config) {
  return c_.makeRequest("PUT", fmt::format("/hosts/{}/config", host_id), {},
                        RequestBody::Json(config));
}

ApiValue<std::optional<StringMap>> HostsService::GetCredentials(std::uint64_t host_id,
                                                                std::string_view type) {
  ApiValue<std::optional<StringMap>> out;
  // An empty type fails with no request made, leaving Value and response unset.
  if (type.empty()) {
    out.Error = EmptyHostType();
    return out;
  }
  StringMap creds;
  ApiResult r = c_.makeRequest("GET", fmt::format("/hosts/{}/credentials?type={}", host_id, type),
                               {}, RequestBody::Json(EmptyObject{}), Into(creds));
  // Value is set even when the request failed, possibly to an empty map, so Error decides whether
  // it is usable.
  out.Value = std::move(creds);
  out.response = std::move(r.response);
  out.Error = std::move(r.Error);
  return out;
}

ApiResult HostsService::SetCredentials(std::uint64_t host_id, std::string_view type,
                                       const StringMap& creds) {
  // The same empty-type check returns an error with no response.
  if (type.empty()) return {std::nullopt, EmptyHostType()};
  return c_.makeRequest("PUT", fmt::format("/hosts/{}/credentials?type={}", host_id, type), {},
                        RequestBody::Json(creds));
}

ApiResult HostsService::ReportVariables(std::uint64_t host_id, const StringMap& vars) {
  return c_.makeRequest("PUT", fmt::format("/hosts/{}/variables", host_id), {},
                        RequestBody::Json(vars));
}

ApiValue<std::int64_t> HostsService::SetCluster(std::uint64_t host_id, std::string_view name) {
  ApiValue<std::int64_t> out;
  IntMap answer;
  ApiResult r =
      c_.makeRequest("PUT", fmt::format("/hosts/{}/cluster", host_id), {},
                     RequestBody::Json(ClusterName{std::string(TrimSpace(name))}), Into(answer));
  out.response = std::move(r.response);
  // A failed request returns its own error; the checks below run only after a success.
  if (!r.ok()) {
    out.Error = std::move(r.Error);
    return out;
  }
  // A successful result can still lack a response, which is reported separately.
  if (!out.response) {
    out.Error = Status::Error("no payload");
  } else if (out.response->status_code != 200) {
    out.Error = Status::Error("unexpected http status");
  } else if (auto it = answer.find("cluster"); it == answer.end() || it->second < 0) {
    out.Error = Status::Error("cluster field invalid or not present", ErrorKind::kInvalid);
  } else {
    out.Value = it->second;
  }
  return out;
}

ApiResult HostsService::ModifyTags(std::uint64_t host_id, std::optional<std::vector<Tag>> additions,
                                   std::optional<std::vector<std::string>> removals) {
  // Absent lists are sent as null and present empty ones as [].
  TagsPayload payload{std::move(additions), std::move(removals)};
  return c_.makeRequest("PUT", fmt::format("/hosts/{}/tags", host_id), {},
                        RequestBody::Json(payload));
}

ApiResult QueriesService::BulkCreate(const std::vector<Query>& queries) {
  return c_.makeRequest("PUT", "/queries", {}, RequestBody::Json(queries));
}

}  // namespace tw::apiclient
