// The program's configuration: its own options, the shared start-up step and
// the checks that only a Vitess agent makes.
#pragma once

#include "agents/metricagent/configure.h"

namespace tw::vitessagent {

struct Configured {
  metricagent::Agent agent;
  // --enable-offhost is not "false": the agent reads the query log.
  bool offhost = false;
};

// Registers --binding-http, --enable-explains and --enable-offhost, runs the
// start-up configuration step and applies the program's checks; a missing
// --binding-http ends the process.
Configured ConfigInit(int argc, char** argv, const metricagent::StartupHooks& hooks);

}  // namespace tw::vitessagent
