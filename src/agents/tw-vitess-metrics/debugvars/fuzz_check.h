// Properties every variables page must keep, shared by the fuzz target and
// by the test that replays its seed corpus: decoding either fails cleanly or
// gives an object, and sampling it (twice, so the rates state is exercised)
// only ever makes finite, positive points of the known kinds under
// "host.status.".
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include "agents/tw-vitess-metrics/debugvars/debug_vars.h"

namespace tw::debugvars::fuzzing {

inline std::string CheckSample(const telemetry::Sample& s) {
  for (const auto& p : s.Points) {
    if (!p.Name.starts_with(kMetricPrefix)) return "point outside host.status.: " + p.Name;
    if (!std::isfinite(p.Value) || !(p.Value > 0))
      return "point value not finite and positive: " + p.Name;
    if (p.Type != telemetry::kCounter && p.Type != telemetry::kDerive &&
        p.Type != telemetry::kGauge)
      return "unexpected kind for " + p.Name;
    if (p.Name.find('*') != std::string::npos) return "star left in " + p.Name;
  }
  return {};
}

inline std::string CheckInput(std::string_view input) {
  Vars vars;
  const Status st = DecodePage(input, vars);
  if (!vars.is_object()) return "decoding left a value that is not an object";
  if (!st.ok()) return {};
  for (const payloadDesc& desc : {VtgateDesc(), VttabletDesc()}) {
    PassState state;
    for (int pass = 0; pass < 2; ++pass) {
      telemetry::Sample s;
      samplePage(vars, desc, state, s);
      if (std::string f = CheckSample(s); !f.empty()) return f;
      state.firstPass = false;
    }
  }
  return {};
}

}  // namespace tw::debugvars::fuzzing
