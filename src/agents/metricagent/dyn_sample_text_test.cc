// Run-time sample text: the two signals move the flag and the "Query
// Samples" feature only when the operator allows it.
#include "agents/metricagent/dyn_sample_text.h"

#include <gtest/gtest.h>

#include "agents/features/agent_features.h"

namespace tw::metricagent {
namespace {

using features::ServiceState;

struct Seen {
  bool flag;
  std::string state;
  std::string dyn;  // the "dyn" attribute, "-" when absent
};

Seen Observe(features::Registry& reg, const std::atomic<bool>& flag) {
  for (const auto& f : reg.List()) {
    if (f.Name != features::kQuerySamples) continue;
    std::string dyn = "-";
    if (auto it = f.Attributes.find("dyn"); it != f.Attributes.end()) dyn = it->second;
    return {flag.load(), f.State, dyn};
  }
  return {flag.load(), "absent", "-"};
}

TEST(DynSampleText, SignalsFollowEachOtherOnlyWhenAllowed) {
  struct Step {
    int signal;
    bool allowed;
    bool flag;
    const char* state;
    const char* dyn;
  };
  const Step steps[] = {
      {kEnableDynSampleText, false, false, "Ok", "-"},  // not allowed: nothing moves
      {kEnableDynSampleText, true, true, "Initializing", "enabled"},
      {kResetDynSampleText, true, false, "Initializing", "allowed"},
      {kEnableDynSampleText, true, true, "Initializing", "enabled"},
      {kResetDynSampleText, false, true, "Initializing", "enabled"},
  };
  features::Registry reg;
  auto samples = reg.Register(features::kQuerySamples, "Query samples");
  samples->SetState(ServiceState::kOk);
  std::atomic<bool> flag{false};
  for (const Step& s : steps) {
    HandleDynSampleTextSignal(s.signal, s.allowed, flag, reg);
    Seen seen = Observe(reg, flag);
    EXPECT_EQ(seen.flag, s.flag) << s.signal << " allowed=" << s.allowed;
    EXPECT_EQ(seen.state, s.state) << s.signal << " allowed=" << s.allowed;
    EXPECT_EQ(seen.dyn, s.dyn) << s.signal << " allowed=" << s.allowed;
  }
}

TEST(DynSampleText, OkAfterResetStaysInitializingUntilEnabled) {
  // After a reset the sample task's later "Ok" must not claim full text:
  // the feature keeps saying Initializing; after enabling, Ok is Ok again.
  features::Registry reg;
  auto samples = reg.Register(features::kQuerySamples, "Query samples");
  std::atomic<bool> flag{false};
  HandleDynSampleTextSignal(kResetDynSampleText, true, flag, reg);
  samples->SetState(ServiceState::kOk);
  EXPECT_EQ(Observe(reg, flag).state, "Initializing");
  HandleDynSampleTextSignal(kEnableDynSampleText, true, flag, reg);
  samples->SetState(ServiceState::kOk);
  EXPECT_EQ(Observe(reg, flag).state, "Ok");
}

TEST(DynSampleText, WithoutTheFeatureOnlyTheFlagMoves) {
  features::Registry reg;
  std::atomic<bool> flag{false};
  HandleDynSampleTextSignal(kEnableDynSampleText, true, flag, reg);
  EXPECT_TRUE(flag.load());
  HandleDynSampleTextSignal(kResetDynSampleText, true, flag, reg);
  EXPECT_FALSE(flag.load());
}

}  // namespace
}  // namespace tw::metricagent
