// Replays the fuzz target's seed corpus, so every build checks it.
#include <gtest/gtest.h>

#include "agents/tw-vitess-metrics/querylog/testing/fuzz_check.h"
#include "core/testing/corpus.h"
#include "log/log.h"

namespace tw::querylog {
namespace {

TEST(QuerylogFuzzCorpus, EverySeedKeepsTheProperties) {
  const int level = log::Level();
  log::SetLevel(log::FATAL);  // the seeds are meant to provoke warnings
  for (const auto& [path, bytes] : tw::testing::ReadCorpus("querylog")) {
    EXPECT_EQ(fuzzing::CheckInput(bytes), "") << path;
  }
  log::SetLevel(level);
}

}  // namespace
}  // namespace tw::querylog
