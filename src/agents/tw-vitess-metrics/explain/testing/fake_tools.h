// Test helper: a directory that looks like a Vitess installation, with the
// fake vtctl and vtexplain of tests/fakes beside a (never run) vtgate path,
// and what the fakes recorded.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "xnet/testing/child.h"

namespace tw::vitessexplain::testing {

// A file of the source tree, by its path from the repository root.
inline std::string SourcePath(const std::string& rel) {
  const char* root = std::getenv("TW_TEST_SOURCE_DIR");
  if (!root) throw std::runtime_error("TW_TEST_SOURCE_DIR is not set");
  return std::string(root) + "/" + rel;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FakeTools {
 public:
  FakeTools() {
    for (const char* name : {"vtctl", "vtexplain"}) {
      const std::string target = SourcePath(std::string("tests/fakes/") + name);
      if (::symlink(target.c_str(), dir_.File(name).c_str()) != 0) {
        throw std::runtime_error("cannot link " + target);
      }
    }
    dir_.Write("vtgate", "");
  }
  const std::string& dir() const { return dir_.path(); }
  std::string vtgate() const { return dir_.File("vtgate"); }
  std::string vtctl() const { return dir_.File("vtctl"); }
  std::string vtexplain() const { return dir_.File("vtexplain"); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  void Write(const std::string& name, const std::string& content) const {
    dir_.Write(name, content);
  }
  // The fakes' behaviour (see tests/fakes).
  void Configure(const nlohmann::json& config) const { dir_.Write("fake.json", config.dump()); }
  // The argument words of every call of `program` so far.
  std::vector<std::vector<std::string>> Calls(const std::string& program) const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(dir_.File(program + ".argv"));
    for (std::string line; std::getline(in, line);) {
      calls.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    }
    return calls;
  }

 private:
  xnet::testing::TempDir dir_;
};

}  // namespace tw::vitessexplain::testing
