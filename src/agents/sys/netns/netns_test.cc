#include "agents/sys/netns/netns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tw::netns {
namespace {

ino_t NetNsOfThisThread() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

TEST(NetNamespace, WithoutJoinTheHookChangesNothing) {
  ASSERT_EQ(JoinedProcess(), 0);
  ino_t before = NetNsOfThisThread();
  Unpin unpin = SetDefaultNetNamespace();
  ASSERT_TRUE(unpin);
  unpin();
  EXPECT_EQ(NetNsOfThisThread(), before);
  EXPECT_EQ(JoinedProcess(), 0);
}

TEST(NetNamespace, MissingProcessFailsWithoutBeingRemembered) {
  if (JoinedProcess() != 0) GTEST_SKIP() << "a namespace is already joined";
  Status st = JoinNetNamespace(0x3fffffff, false);
  EXPECT_TRUE(st.is(ErrorKind::kNotFound)) << st.message();
  EXPECT_EQ(JoinedProcess(), 0);
}

// Joining needs CAP_SYS_ADMIN; the rest of the suite does not.
TEST(NetNamespace, SecondProcessIsAProgrammingError) {
  pid_t self = ::getpid();
  Status st = JoinNetNamespace(self, true);
  if (!st.ok()) GTEST_SKIP() << "cannot join a namespace here: " << st.message();
  EXPECT_EQ(JoinedProcess(), self);
  EXPECT_TRUE(JoinNetNamespace(self, false).ok()) << "the same process again is allowed";

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  try {
    (void)JoinNetNamespace(child, true);
    ADD_FAILURE() << "a second process was joined";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "setupNetNamespace: tried to join a 2nd namespace");
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  SetDefaultNetNamespace()();
  EXPECT_EQ(JoinedProcess(), self);
}

}  // namespace
}  // namespace tw::netns
