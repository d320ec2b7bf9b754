// The link to the companion sniffer: this agent listens, the sniffer
// connects and streams query samples.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/interconnect/interconnect.h"

namespace tw::interconnect {

inline constexpr char kSnifferCheckinName[] = "connectToSniffer";

// <run dir>/<agent>_<host id>/ipc, e.g.
// /var/run/tarnwhistle/tw-vitess-metrics_42/ipc.
std::string SnifferSocketPath(std::string_view run_dir, std::string_view agent,
                              std::uint64_t host_id);

// The passive link on `path` under the robust runner, with the check-in
// name "connectToSniffer".
std::shared_ptr<CtsChannels> ConnectToSniffer(const std::string& path,
                                              health::Starter start_checkin,
                                              std::vector<CommFunc> functions);

}  // namespace tw::interconnect
