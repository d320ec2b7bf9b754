// The service API as the Vitess-specific tasks see it: the narrow service
// structs of the connection bootstrap and the cluster registration, backed
// by the process-wide API client.
#pragma once

#include "agents/metricagent/connect/connect.h"
#include "agents/tw-vitess-metrics/vitess/cluster.h"

namespace tw::vitessagent {

metricagent::ConnectServices ConnectServicesFromApi();
vitess::ClusterServices ClusterServicesFromApi(std::uint64_t host_id);

}  // namespace tw::vitessagent
