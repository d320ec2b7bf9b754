// Runs the fuzz seed corpus through the same checks as the fuzz target.
#include <gtest/gtest.h>

#include "core/testing/corpus.h"
#include "xnet/testing/fuzz_checks.h"

namespace {

TEST(FuzzCorpus, XnetSeedsPassTheChecks) {
  for (const auto& [path, bytes] : tw::testing::ReadCorpus("xnet")) {
    SCOPED_TRACE(path);
    tw::xnet::testing::CheckNetworkInput(bytes);
  }
}

TEST(FuzzCorpus, HttpHeaderSeedsPassTheChecks) {
  for (const auto& [path, bytes] : tw::testing::ReadCorpus("http_header")) {
    SCOPED_TRACE(path);
    tw::xnet::testing::CheckHeaderLines(bytes);
  }
}

}  // namespace
