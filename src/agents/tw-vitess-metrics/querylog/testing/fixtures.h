// Test support for the query-log tests: the recorded lines under
// testdata/vitess/querylog and a fixture that pins the local zone, since end
// times are read in local time. Header-only; used by tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "agents/tw-vitess-metrics/querylog/querylog.h"

namespace tw::querylog::testing {

// The lines of testdata/vitess/querylog/<name>, each with its "\n".
inline std::vector<std::string> FixtureLines(const std::string& name) {
  const char* root = std::getenv("TW_TEST_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/testdata/vitess/querylog/" + name);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  EXPECT_FALSE(lines.empty()) << name;
  return lines;
}

// Runs each test in UTC and restores UTC afterwards, so a test that moves
// the zone cannot leak it into the next one.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("UTC"); }
  void TearDown() override { SetZone("UTC"); }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
    internal::ResetLocalTimeCache();
  }
};

}  // namespace tw::querylog::testing
