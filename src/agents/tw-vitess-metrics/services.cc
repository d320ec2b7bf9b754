#include "agents/tw-vitess-metrics/services.h"

#include "agents/metricagent/configure.h"
#include "log/log.h"

namespace tw::vitessagent {

namespace {
int StatusOf(const std::optional<apiclient::ApiResponse>& r) { return r ? r->StatusCode : 0; }
}  // namespace

metricagent::ConnectServices ConnectServicesFromApi() {
  auto api = metricagent::ApiClient();
  metricagent::ConnectServices svc;
  svc.GetCredentials = [api](std::uint64_t host, const std::string& type) {
    auto got = api->Hosts.GetCredentials(host, type);
    metricagent::CredentialsFetch out;
    if (got.Value) out.creds = *got.Value;
    out.status = StatusOf(got.Response);
    if (got.Response) out.credential_type = std::string(got.Response->Header("X-Tw-Meta-Credential-Type"));
    out.error = got.Error;
    return out;
  };
  svc.SetCredentials = [api](std::uint64_t host, const std::string& type,
                             const metricagent::Credentials& creds) {
    auto r = api->Hosts.SetCredentials(host, type, creds);
    return metricagent::ApiOutcome{StatusOf(r.Response), r.Error};
  };
  svc.SendAsserts = [api](const std::vector<apiclient::Assert>& asserts) {
    return api->PostAsserts(asserts).Error;
  };
  // The feature registry and the check-in table land with the control
  // plane; until then these updates only reach the log.
  svc.SetDBConnectionFeature = [](metricagent::FeatureState, const std::string&,
                                  const std::string& text) {
    if (!text.empty()) log::Debugf("DB Connection: {}", text);
  };
  svc.CheckinStart = [] {};
  svc.CheckinUnfinished = [](const std::string&) {};
  svc.CheckinOK = [] {};
  svc.CheckinEnd = [] {};
  svc.SendCheckinNow = [](std::uint64_t) {};
  return svc;
}

vitess::ClusterServices ClusterServicesFromApi(std::uint64_t host_id) {
  auto api = metricagent::ApiClient();
  vitess::ClusterServices svc;
  svc.host_id = host_id;
  svc.SetCluster = [api](std::uint64_t host, const std::string& cluster) -> Result<std::int64_t> {
    auto r = api->Hosts.SetCluster(host, cluster);
    if (!r.ok()) return r.Error;
    return r.Value;
  };
  svc.PutConfig = [api](std::uint64_t host, const std::map<std::string, std::string>& config) {
    return api->Hosts.PutConfig(host, config).Error;
  };
  return svc;
}

}  // namespace tw::vitessagent
