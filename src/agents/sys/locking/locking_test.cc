#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tw::locking {
namespace {

TEST(LockProcess, SecondProcessIsRefused) {
  char tmpl[] = "/tmp/tw-lock-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/nested/locks";

  ASSERT_TRUE(LockProcess(dir, "tw-vitess-metrics_42").ok());
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));

  // flock locks belong to the open file description, so a child process
  // opening the file anew contends like a second agent would.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Status other = LockProcess(dir, "tw-vitess-metrics_42");
    Status different = LockProcess(dir, "tw-vitess-metrics_43");
    _exit(!other.ok() && different.ok() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace tw::locking
