// The service API as the Vitess-specific tasks see it: the narrow service
// structs of the connection bootstrap and the cluster registration, backed
// by the process-wide API client.
#pragma once

#include "agents/features/features.h"
#include "agents/metricagent/configure.h"
#include "agents/metricagent/connect/connect.h"
#include "agents/tw-vitess-metrics/vitess/cluster.h"

namespace tw::vitessagent {

// `db_feature` is the "DB Connection" feature the bootstrap keeps up to
// date; may be null.
metricagent::ConnectServices ConnectServicesFromApi(const metricagent::Agent& agent,
                                                    std::shared_ptr<features::Feature> db_feature);
vitess::ClusterServices ClusterServicesFromApi(const metricagent::Agent& agent);

}  // namespace tw::vitessagent
