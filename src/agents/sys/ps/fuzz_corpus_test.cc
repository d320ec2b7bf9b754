// Replays the socket-table fuzz target's seed corpus, so every build checks it.
#include <gtest/gtest.h>

#include "agents/sys/ps/testing/fuzz_check.h"
#include "core/testing/corpus.h"

namespace tw::ps {
namespace {

TEST(SocketTableFuzzCorpus, EverySeedKeepsTheProperties) {
  for (const auto& [path, bytes] : tw::testing::ReadCorpus("socket_table")) {
    EXPECT_EQ(fuzzing::CheckSocketTable(bytes), "") << path;
  }
}

}  // namespace
}  // namespace tw::ps
