// Runs the fuzz corpus through the same checks as the fuzz target.
#include <gtest/gtest.h>

#include "core/testing/corpus.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/fuzz_one.h"
#include "config/fuzz_sources.h"

// Every file of the "config" corpus goes through FuzzOne, which aborts the test binary when a
// round trip fails.
TEST(ConfigFuzzCorpus, RunsClean) {
  for (const auto& [path, bytes] : tw::testing::ReadCorpus("config")) {
    SCOPED_TRACE(path);
    tw::config::FuzzOne(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
}

// The same for the "config_sources" corpus through FuzzSourcesOne.
TEST(ConfigSourcesFuzzCorpus, RunsClean) {
  for (const auto& [path, bytes] : tw::testing::ReadCorpus("config_sources")) {
    SCOPED_TRACE(path);
    tw::config::FuzzSourcesOne(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
}
