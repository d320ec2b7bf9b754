#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// The lock directory may be a shared system directory: taking the lock must never change its
// mode (through a symbolic link or not), and a lock file planted as a symbolic link is refused
// rather than followed.
TEST(LockProcess, RespectsExistingDirectoryAndRefusesSymlinkedFile) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    unsigned mode;        // mode of the existing directory
    bool dir_is_link;     // lock through a symbolic link to the directory
    bool file_is_link;    // the lock file name is a symbolic link
    bool want_ok;
  };
  const Case cases[] = {
      {"shared sticky directory", 01777, false, false, true},
      {"private directory", 0700, false, false, true},
      {"directory reached through a link", 01777, true, false, true},
      {"lock file planted as a link", 01777, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char tmpl[] = "/tmp/tw-lock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    const fs::path real = root / "shared";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
    fs::path dir = real;
    if (c.dir_is_link) {
      dir = root / "link";
      fs::create_directory_symlink(real, dir);
    }
    const fs::path victim = root / "victim";
    if (c.file_is_link) fs::create_symlink(victim, real / "tw-vitess-metrics_7");

    Status st = LockProcess(dir.string(), "tw-vitess-metrics_7");
    EXPECT_EQ(st.ok(), c.want_ok) << st.message();
    if (!c.want_ok) {
      EXPECT_NE(st.message().find("symbolic link"), std::string::npos) << st.message();
      EXPECT_FALSE(fs::exists(victim));
    }
    struct stat sb {};
    ASSERT_EQ(::stat(real.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, c.mode);
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace tw::locking
