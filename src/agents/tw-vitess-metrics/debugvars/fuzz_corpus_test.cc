// Replays the fuzz target's seed corpus, so every build checks it.
#include <gtest/gtest.h>

#include "core/testing/corpus.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/tw-vitess-metrics/debugvars/fuzz_check.h"

namespace tw::debugvars {
namespace {

TEST(DebugVarsFuzzCorpus, EverySeedKeepsTheProperties) {
  for (const auto& [path, bytes] : tw::testing::ReadCorpus("debugvars")) {
    EXPECT_EQ(fuzzing::CheckInput(bytes), "") << path;
  }
}

}  // namespace
}  // namespace tw::debugvars
