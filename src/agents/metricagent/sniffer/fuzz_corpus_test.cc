// Replays the fuzz target's seed corpus, so every build checks it.
#include <gtest/gtest.h>

#include "agents/metricagent/sniffer/testing/fuzz_check.h"
#include "core/testing/corpus.h"

namespace tw::sniffer {
namespace {

TEST(SampleStreamFuzzCorpus, EverySeedKeepsTheProperties) {
  for (const auto& [path, bytes] : tw::testing::ReadCorpus("sniffer_stream")) {
    EXPECT_EQ(fuzzing::CheckInput(bytes), "") << path;
  }
}

}  // namespace
}  // namespace tw::sniffer
