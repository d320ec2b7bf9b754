// Helper programs started by tests: find them, start them, wait until they
// listen, stop them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tw::xnet::testing {

// The full path of `name` in PATH, /usr/sbin or /sbin, or empty.
std::string FindProgram(const std::string& name);

// A loopback TCP port that was free a moment ago.
int FreePort();

class Child {
 public:
  // Starts argv[0] (a path) with the arguments; output goes to `log_path`
  // when given, else to /dev/null.
  explicit Child(const std::vector<std::string>& argv, const std::string& log_path = "");
  ~Child();  // SIGTERM, then waits for it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until 127.0.0.1:`port` accepts connections; false when the child
  // exits first or ten seconds pass. Each try is a real connect, so the
  // answer does not depend on timing.
  bool WaitListening(int port);

 private:
  pid_t pid_ = -1;
};

// A fresh temporary directory, removed with its files on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Runs a program to its end; true when it exits with status 0.
bool RunProgram(const std::vector<std::string>& argv, const std::string& log_path = "");

}  // namespace tw::xnet::testing
