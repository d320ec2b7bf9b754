// Test helper: the lines of a reference table under tests/golden/.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tw::json::testing {

// Relative paths resolve against TW_TEST_SOURCE_DIR, or against the working directory when that
// variable is unset.
inline std::string SourcePath(const std::string& rel) {
  const char* root = std::getenv("TW_TEST_SOURCE_DIR");
  return std::string(root ? root : ".") + "/" + rel;
}

inline std::string ReadFile(const std::string& rel) {
  std::ifstream in(SourcePath(rel), std::ios::binary);
  // EXPECT_TRUE only records the failure, so a file that cannot be opened yields empty content and
  // the test goes on.
  EXPECT_TRUE(in.good()) << "cannot open " << SourcePath(rel);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> ReadLines(const std::string& rel) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(rel));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_FALSE(lines.empty()) << rel;
  return lines;
}

// Reads two hex digits per byte and drops a trailing odd digit, so five digits give two bytes.
inline std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Splits at the first `n` spaces: n+1 fields, the last one keeps its spaces.
inline std::vector<std::string> Fields(const std::string& line, int n) {
  std::vector<std::string> f;
  std::size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    std::size_t sp = line.find(' ', pos);
    if (sp == std::string::npos) break;
    f.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  // Fields("a b c d", 2) gives "a", "b" and "c d". A line with fewer spaces than n gives fewer
  // fields.
  f.push_back(line.substr(pos));
  return f;
}

}  // namespace tw::json::testing
