#include "agents/tw-vitess-metrics/config_init.h"

#include "agents/metricagent/options.h"
#include "agents/tw-vitess-metrics/agent.h"
#include "core/digest/flags.h"
#include "core/digest/settings.h"
#include "log/log.h"

namespace tw::vitessagent {

Configured ConfigInit(int argc, char** argv, const metricagent::StartupHooks& hooks) {
  metricagent::SetUpConfig(metricagent::AgentConfig());
  metricagent::RegisterProgramOptions(metricagent::AgentConfig(), metricagent::Flags());
  Configured out;
  out.agent = metricagent::ConfigureAgent(argc, argv, kHostTypeName, hooks);

  metricagent::Options& o = *out.agent.options;
  if (o.binding_http.empty()) log::Fatal("binding-http flag required.");
  out.offhost = o.enable_offhost.String() != "false";
  if (o.disable_sampling || out.offhost) o.enable_explains = false;
  // The start-up step has joined the namespace --binding names, if any;
  // from here on the Vitess endpoint is given by --binding-http alone.
  o.binding.clear();
  if (!o.digest_hex_in_object_names) {
    digest::SetProcessFlags(digest::kMysql | digest::kSpareHex);
  }
  return out;
}

}  // namespace tw::vitessagent
