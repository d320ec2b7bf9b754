// Test support: the seed corpus of a fuzz target, so that every ordinary
// build replays it. Header-only; used by tests only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::testing {

// Every file of fuzz/corpus/<name> as (path, bytes). Throws when the source
// tree is unknown (TW_TEST_SOURCE_DIR, set by CTest) or the corpus is empty.
inline std::vector<std::pair<std::string, std::string>> ReadCorpus(std::string_view name) {
  const char* root = std::getenv("TW_TEST_SOURCE_DIR");
  if (root == nullptr) throw std::runtime_error("TW_TEST_SOURCE_DIR is not set");
  const auto dir = std::filesystem::path(root) / "fuzz" / "corpus" / std::string(name);
  std::vector<std::pair<std::string, std::string>> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(entry.path().string(), std::string(std::istreambuf_iterator<char>(in),
                                                          std::istreambuf_iterator<char>()));
  }
  if (seeds.empty()) throw std::runtime_error("no seeds in " + dir.string());
  return seeds;
}

}  // namespace tw::testing
