#include "agents/tw-vitess-metrics/services.h"

#include "agents/checkin/checkin.h"
#include "agents/metricagent/configure.h"

namespace tw::vitessagent {

metricagent::ConnectServices ConnectServicesFromApi(const metricagent::Agent& agent,
                                                    std::shared_ptr<features::Feature> db_feature) {
  auto api = agent.api;
  metricagent::ConnectServices svc;
  svc.GetCredentials = [api](std::uint64_t host, const std::string& type) {
    auto got = api->Hosts.GetCredentials(host, type);
    metricagent::CredentialsFetch out;
    if (got.Value) out.creds = *got.Value;
    if (got.response) {
      out.credential_type = std::string(got.response->Header("X-Tw-Meta-Credential-Type"));
    }
    out.reply = apiclient::ToReply(got.response, got.Error);
    return out;
  };
  svc.SetCredentials = [api](std::uint64_t host, const std::string& type,
                             const metricagent::Credentials& creds) {
    auto r = api->Hosts.SetCredentials(host, type, creds);
    return apiclient::ToReply(r.response, r.Error);
  };
  svc.send_asserts = [api](const std::vector<apiclient::Assert>& asserts) {
    return api->PostAsserts(asserts).Error;
  };
  svc.set_db_connection_feature = [db_feature](metricagent::FeatureState st,
                                            const std::string& severity, const std::string& text) {
    if (!db_feature) return;
    if (st == metricagent::FeatureState::kOk) {
      db_feature->SetState(features::ServiceState::kOk);
      return;
    }
    db_feature->SetStateExtra(features::ServiceState::kSetupRequired,
                              severity == "error" ? features::ServiceStateSeverity::kError
                                                  : features::ServiceStateSeverity::kDefault,
                              text);
  };
  svc.health = agent.checkins->Starter();
  svc.send_checkin_now = [checkins = agent.checkins](std::uint64_t host) { checkins->Send(host); };
  return svc;
}

vitess::ClusterServices ClusterServicesFromApi(const metricagent::Agent& agent) {
  auto api = agent.api;
  vitess::ClusterServices svc;
  svc.host_id = agent.options->host_id;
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
