// Replays the fuzz target's seed corpus, so every build checks it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/tw-vitess-metrics/vitess/fuzz_check.h"

namespace tw::vitess {
namespace {

TEST(VitessFuzzCorpus, EverySeedKeepsTheProperties) {
  const char* root = std::getenv("TW_TEST_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  const auto dir = std::filesystem::path(root) / "fuzz/corpus/vitess";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(fuzzing::CheckVarsPage(ss.str()), "") << entry.path();
    ++seen;
  }
  EXPECT_GT(seen, 0) << "no seeds in " << dir;
}

}  // namespace
}  // namespace tw::vitess
