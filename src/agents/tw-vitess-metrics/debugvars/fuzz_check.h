// Properties every variables page must keep, shared by the fuzz target and
// by the test that replays its seed corpus: decoding either fails cleanly or
// gives an object, and sampling it (twice, so the rates state is exercised)
// only ever makes finite, positive points of the known kinds under
// "host.status.".
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agents/tw-vitess-metrics/debugvars/debug_vars.h"
#include "core/json/raw.h"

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

// The points of a sample in a comparable form.
inline std::vector<std::tuple<std::string, double, uint8_t>> PointsOf(const telemetry::Sample& s) {
  std::vector<std::tuple<std::string, double, uint8_t>> out;
  for (const auto& p : s.Points) out.emplace_back(p.Name, p.Value, p.Type);
  std::sort(out.begin(), out.end());
  return out;
}

// The agent's own decode (only the variables a description reads) must
// give an object, and on every page that decodes whole the very samples of
// the whole page.
inline std::string CheckInput(std::string_view input) {
  Vars vars;
  const Status st = DecodePage(input, vars);
  if (!vars.is_object()) return "decoding left a value that is not an object";
  for (const payloadDesc& desc : {VtgateDesc(), VttabletDesc()}) {
    Vars read;
    const Status read_st = DecodeReadVariables(input, desc, read);
    if (!read.is_object()) return "the pass's decode left a value that is not an object";
    // Both decodes must accept the page: the whole-page one, and the
    // well-formedness scan the agent's decode shares with the endpoint
    // client (it refuses nesting deeper than a whole-page parse allows).
    if (!st.ok() || !json::FirstValueLength(input).ok()) continue;
    if (!read_st.ok()) return "a page that decodes whole fails the pass's decode: " +
                              read_st.message();
    PassState state, read_state;
    for (int pass = 0; pass < 2; ++pass) {
      telemetry::Sample s, r;
      SamplePage(vars, desc, state, s);
      SamplePage(read, desc, read_state, r);
      if (std::string f = CheckSample(s); !f.empty()) return f;
      if (PointsOf(s) != PointsOf(r)) return "the pass's decode samples differently";
      state.first_pass = read_state.first_pass = false;
    }
  }
  return {};
}

}  // namespace tw::debugvars::fuzzing
