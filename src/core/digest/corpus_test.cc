// Replays the fuzz seed corpus through the same checks the fuzz target
// makes, so every build exercises it without libFuzzer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/digest/check.h"

namespace tw::digest {
namespace {

TEST(DigestCorpus, EverySeedKeepsTheInvariants) {
  const char* root = std::getenv("TW_TEST_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "TW_TEST_SOURCE_DIR is not set";
  const std::filesystem::path dir = std::filesystem::path(root) / "fuzz" / "corpus" / "digest";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(CheckDigestInvariants(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
              "");
    ++files;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace tw::digest
