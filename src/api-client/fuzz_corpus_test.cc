// Replays the fuzz target's seed corpus, so every build checks it.
#include <gtest/gtest.h>

#include "core/testing/corpus.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api-client/fuzz_check.h"

namespace tw::apiclient {
namespace {

TEST(ApiClientFuzzCorpus, EverySeedKeepsTheProperties) {
  for (const auto& [path, bytes] : tw::testing::ReadCorpus("apiclient")) {
    EXPECT_EQ(fuzzing::CheckInput(bytes), "") << path;
  }
}

}  // namespace
}  // namespace tw::apiclient
