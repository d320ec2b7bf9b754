// Runs the fuzz corpus through the same checks as the fuzz target.
#include <gtest/gtest.h>

#include "core/testing/corpus.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/ssm/fuzz_one.h"

TEST(ConfigSsmFuzzCorpus, RunsClean) {
  for (const auto& [path, bytes] : tw::testing::ReadCorpus("config_ssm")) {
    SCOPED_TRACE(path);
    tw::config::ssm::FuzzOne(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
}
