/*
 * Builds the socket path for the sniffer link and starts that link in the passive role, where this
 * agent listens and the sniffer dials in.
 */
#include "agents/common/interconnect/sniffer_link.h"

#include <fmt/format.h>

#include <filesystem>

namespace tw::interconnect {

std::string SnifferSocketPath(std::string_view run_dir, std::string_view agent,
                              std::uint64_t host_id) {
  // lexically_normal removes the double separator left by a trailing slash in run_dir, so
  // "/var/run/tarnwhistle/" with agent "tw-vitess-metrics" and host 42 gives
  // "/var/run/tarnwhistle/tw-vitess-metrics_42/ipc".
  return (std::filesystem::path(run_dir) / fmt::format("{}_{}", agent, host_id) / "ipc")
      .lexically_normal()
      .string();
}

std::shared_ptr<CtsChannels> ConnectToSniffer(const std::string& path,
                                              health::Starter start_checkin,
                                              std::vector<CommFunc> functions) {
  // Runner and clock keep their defaults: the robust runner and real time.
  LinkOptions opts;
  opts.path = path;
  opts.checkin_name = kSnifferCheckinName;
  opts.start_checkin = std::move(start_checkin);
  opts.active = false;
  return ConnectAgents(opts, std::move(functions));
}

}  // namespace tw::interconnect
