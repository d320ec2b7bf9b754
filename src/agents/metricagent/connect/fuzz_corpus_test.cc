// Replays the fuzz target's seed corpus, so every build checks it.
#include <gtest/gtest.h>

#include "agents/metricagent/connect/testing/fuzz_check.h"
#include "core/testing/corpus.h"

namespace tw::metricagent {
namespace {

TEST(CredentialsFuzzCorpus, EverySeedKeepsTheProperties) {
  for (const auto& [path, bytes] : tw::testing::ReadCorpus("credentials")) {
    EXPECT_EQ(fuzzing::CheckCredentialsDocument(bytes), "") << path;
  }
}

}  // namespace
}  // namespace tw::metricagent
