// Replays the fuzz target's seed corpus, so every build checks it.
#include <gtest/gtest.h>

#include "core/testing/corpus.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/tw-vitess-metrics/vitess/testing/fuzz_check.h"

namespace tw::vitess {
namespace {

TEST(VitessFuzzCorpus, EverySeedKeepsTheProperties) {
  for (const auto& [path, bytes] : tw::testing::ReadCorpus("vitess")) {
    EXPECT_EQ(fuzzing::CheckVarsPage(bytes), "") << path;
  }
}

}  // namespace
}  // namespace tw::vitess
