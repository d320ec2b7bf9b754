/*
 * Exercises the namespace thread and the watchdog. The early tests check the unjoined state, and
 * the watchdog test drives WatchProcess on a manual clock with a temporary file as ns_path. The
 * last test joins a child made in a new network namespace and compares the namespace inodes of a
 * socket and of threads. A join lasts as long as the process, so the unjoined-state tests skip
 * once any join exists.
 */
#include "agents/sys/netns/netns.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/sync/chan.h"
#include "core/sync/task.h"
#include "log/testing/captured_log.h"

namespace tw::netns {
namespace {

// Uses thread-self rather than self, since namespaces are per thread; 0 when the file cannot be
// read.
ino_t NetNsOfThisThread() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// SIOCGSKNS returns a descriptor for the socket's namespace, whose inode can be compared with a
// thread's; 0 on failure.
ino_t NetNsOfSocket(int fd) {
  int ns = ::ioctl(fd, SIOCGSKNS);
  if (ns < 0) return 0;
  struct stat st {};
  ino_t ino = ::fstat(ns, &st) == 0 ? st.st_ino : 0;
  ::close(ns);
  return ino;
}

TEST(NetNamespace, WithoutJoinSocketsAreMadeAsUsual) {
  if (JoinedProcess() != 0) GTEST_SKIP() << "a namespace is already joined";
  EXPECT_FALSE(EndpointSocketOpener());
}

TEST(NetNamespace, MissingProcessFailsWithoutBeingRemembered) {
  if (JoinedProcess() != 0) GTEST_SKIP() << "a namespace is already joined";
  log::testing::CapturedLog log;
  // The pid is above Linux's largest pid_max (2^22), so its /proc entry cannot exist and the
  // namespace thread fails to open it.
  Status st = JoinNetNamespace(0x3fffffff, true);
  EXPECT_TRUE(st.is(ErrorKind::kNotFound)) << st.message();
  EXPECT_EQ(JoinedProcess(), 0);
  EXPECT_FALSE(EndpointSocketOpener());
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"[WARN] Cannot find net namespace of PID 1073741823"});
}

TEST(Watchdog, ExitsTenSecondsAfterTheProcessHasGone) {
  const std::filesystem::path ns =
      std::filesystem::temp_directory_path() / ("tw-watchdog-" + std::to_string(::getpid()));
  std::ofstream(ns) << "";
  log::testing::CapturedLog log(log::DEBUG);
  sync::ManualClock clock;
  sync::Chan<int> exits(1);
  sync::StartTask("watchdog-test", [&] {
    WatchProcess(42, ns.string(), clock, [&](int code) { exits.Send(code); });
  });

  // Waits until the watchdog is asleep before advancing; advancing earlier could pass the sleep
  // by.
  clock.BlockUntilSleepers(1);
  clock.Advance(std::chrono::seconds(5));  // still there
  clock.BlockUntilSleepers(1);
  std::filesystem::remove(ns);
  // The next poll finds the file gone, warns and starts the ten-second wait.
  clock.Advance(std::chrono::seconds(5));  // gone: ten more seconds
  clock.BlockUntilSleepers(1);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[DEBUG] pidWatchdog(42)",
                             "[WARN] PID 42 disappeared, exiting in 10 seconds"}));
  // Nine seconds is not enough; the exit comes only with the tenth.
  clock.Advance(std::chrono::seconds(9));
  clock.BlockUntilSleepers(1);
  EXPECT_FALSE(exits.TryRecv());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(exits.Recv(), 0);
}

// A child in a network namespace of its own; killed with this process.
pid_t StartChildInNewNamespace(std::string& why_not) {
  int fds[2];
  // The pipe reports back whether unshare succeeded in the child.
  if (::pipe(fds) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char ok = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
    (void)!::write(fds[1], &ok, 1);
    // The child waits forever so its namespace stays alive until it is killed.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char ok = 'n';
  // A failed fork, a short read or an 'n' all lead to a skip, and any child is reaped.
  if (child < 0 || ::read(fds[0], &ok, 1) != 1 || ok != 'y') {
    why_not = "unshare(CLONE_NEWNET) is not permitted here";
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    child = -1;
  }
  ::close(fds[0]);
  return child;
}

// The join lasts for the life of the process: the tests above skip after it.
TEST(NetNamespace, OnlyTheNamespaceThreadJoins) {
  std::string why_not;
  const pid_t child = StartChildInNewNamespace(why_not);
  // Creating a network namespace needs privileges that many CI sandboxes lack.
  if (child < 0) GTEST_SKIP() << why_not;
  struct stat child_ns {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(child) + "/ns/net").c_str(), &child_ns), 0);
  const ino_t own = NetNsOfThisThread();
  ASSERT_NE(own, child_ns.st_ino);

  // A clock that never moves keeps the watchdog asleep.
  static sync::ManualClock* still = new sync::ManualClock();
  log::testing::CapturedLog log;
  // The clock is static and heap-allocated because the watchdog task keeps a reference to it past
  // this test.
  Status st = JoinNetNamespace(child, true, *still);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(JoinedProcess(), child);
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"[INFO] Joined net namespace of PID " + std::to_string(child)});

  // Sockets for the endpoint are made inside the joined namespace...
  SocketOpener open = EndpointSocketOpener();
  ASSERT_TRUE(open);
  int fd = open(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // The socket belongs to the child's namespace, even though it was requested from the test
  // thread.
  EXPECT_EQ(NetNsOfSocket(fd), child_ns.st_ino);
  ::close(fd);
  // ...while this thread, and threads it starts afterwards, stay outside.
  EXPECT_EQ(NetNsOfThisThread(), own);
  ino_t later = 0;
  // A new thread inherits its creator's namespace, so this shows the test thread itself was never
  // moved.
  std::thread([&] { later = NetNsOfThisThread(); }).join();
  EXPECT_EQ(later, own);

  EXPECT_TRUE(JoinNetNamespace(child, false, *still).ok()) << "the same process again is allowed";
  // The check comes before any join attempt, so this process's own pid is enough to trigger it.
  try {
    (void)JoinNetNamespace(::getpid(), true, *still);
    ADD_FAILURE() << "a second process was joined";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "setupNetNamespace: tried to join a 2nd namespace");
  }
  // The refused attempt leaves the recorded pid unchanged.
  EXPECT_EQ(JoinedProcess(), child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace tw::netns
