// Replays the fuzz seed corpus through the same checks the fuzz target
// makes, so every build exercises it without libFuzzer.
#include <gtest/gtest.h>

#include <string>

#include "core/digest/check.h"
#include "core/testing/corpus.h"

namespace tw::digest {
namespace {

TEST(DigestCorpus, EverySeedKeepsTheInvariants) {
  for (const auto& [path, data] : tw::testing::ReadCorpus("digest")) {
    SCOPED_TRACE(path);
    EXPECT_EQ(CheckDigestInvariants(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
              "");
  }
}

}  // namespace
}  // namespace tw::digest
