// Runs the fuzz seed corpus through the same checks as the fuzz target.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "xnet/testing/fuzz_checks.h"

namespace {

TEST(FuzzCorpus, XnetSeedsPassTheChecks) {
  const char* root = std::getenv("TW_TEST_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  const std::filesystem::path dir = std::filesystem::path(root) / "fuzz/corpus/xnet";
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    SCOPED_TRACE(entry.path().string());
    tw::xnet::testing::CheckNetworkInput(ss.str());
    ++n;
  }
  EXPECT_GT(n, 0) << "empty corpus";
}

}  // namespace
