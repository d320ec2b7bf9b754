/*
 * Tests the /proc readers against a captured tree under testdata/proc, against temporary trees
 * made in /tmp, and against the live /proc of the test process. NetNamespaceID is checked on
 * parsed link targets, a missing process, and an entry that is a plain file. ContainerName runs
 * over captured processes. ContainerNameFrom is driven directly with every way its three checks
 * can fail, and each case compares the exact joined error text.
 */
#include "agents/sys/ps/procfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tw::ps {
namespace {

// The captured tree is found under TW_TEST_SOURCE_DIR when that is set, otherwise relative to the
// working directory.
std::string Tree() {
  const char* src = std::getenv("TW_TEST_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/testdata/proc";
}

TEST(NetNamespaceID, ReadsTheLinkOfTheProcess) {
  EXPECT_EQ(NetNamespaceID(Tree(), 1), 4026531840u);
  EXPECT_EQ(NetNamespaceID(Tree(), 2201), 4026532238u);
  // In the captured tree, process 2204 shares the namespace of process 1, so both give the same
  // number.
  EXPECT_EQ(NetNamespaceID(Tree(), 2204), NetNamespaceID(Tree(), 1));
  // 4242 has no entry in the tree, so lstat fails and nothing comes back.
  EXPECT_EQ(NetNamespaceID(Tree(), 4242), std::nullopt);

  // The kernel's own link names the inode that stat reports.
  struct stat st {};
  // On a live system the number in the link target equals the inode stat reports, so the parsed
  // value must match it.
  ASSERT_EQ(::stat("/proc/self/ns/net", &st), 0);
  EXPECT_EQ(NetNamespaceID("/proc", ::getpid()), static_cast<std::uint64_t>(st.st_ino));
}

TEST(NetNamespaceID, AnEntryThatIsNoLinkIsNoNamespace) {
  // mkdtemp replaces the six X's in place with a unique suffix and creates the directory.
  char dir[] = "/tmp/tw-nsid-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string root = dir;
  ASSERT_EQ(::mkdir((root + "/7").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/7/ns").c_str(), 0755), 0);
  // An empty regular file stands where the link should be; lstat sees no link, so nothing is
  // returned and stat is never tried.
  FILE* f = std::fopen((root + "/7/ns/net").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(NetNamespaceID(root, 7), std::nullopt);
  std::filesystem::remove_all(root);
}

TEST(ContainerName, CapturedProcesses) {
  struct Case {
    pid_t pid;
    const char* want;  // a name, or the error text
    bool ok;
  };
  // ok tells whether want is the expected name or the exact error message.
  const Case cases[] = {
      // The environment decides before the control groups (which name another id).
      {2201, "HN=3f4e2a1b9c0d", true},
      {2202, "HN=0123456789ab", true},
      {2203, "LX=vt1", true},
      {2205, "environ not found; cgroup not found; cgroup not found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    Result<std::string> name = ContainerName(Tree(), c.pid);
    ASSERT_EQ(name.ok(), c.ok) << name.status().message();
    EXPECT_EQ(c.ok ? *name : name.status().message(), c.want);
  }
}

TEST(ContainerName, EveryReasonAChecksCanFailFor) {
  // These are 64 hex digits in mixed case; the docker check must lower-case the first 12 to give
  // "0123456789ab".
  const std::string id64 = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::optional<std::string> none;
  // The trailing space belongs to FromEnviron's message and so appears in every expected joined
  // text.
  const std::string no_host = "environ.HOSTNAME not found ";
  struct Case {
    const char* name;
    std::optional<std::string> environ;
    std::optional<std::string> cgroup;
    std::string want;  // "=..." a name, else the error text
  };
  // environ strings are built with an explicit length so their NUL bytes are kept. The first is 28
  // bytes: "A=1", NUL, "HOSTNAME=", the 12-digit value with a space on each side, and NUL.
  const Case cases[] = {
      {"trimmed upper-case hostname", std::string("A=1\0HOSTNAME= 0123456789AB \0", 28), none,
       "=HN=0123456789ab"},
      {"hostname of another form", std::string("HOSTNAME=vt-1\0", 14), std::string(""),
       "invalid environ.HOSTNAME vt-1; /docker/ not found; /lxc/ not found"},
      {"docker id", none, "3:cpu:/\n12:devices:/docker/" + id64 + "\n", "=HN=0123456789ab"},
      {"docker before lxc", none,
       "4:devices:/lxc/vt1/system.slice/x\n12:devices:/docker/" + id64 + "\n",
       "=HN=0123456789ab"},
      {"hierarchy not a number", std::string("A=1\0", 4), "x:devices:/docker/" + id64 + "\n",
       no_host + "; docker parse LN; /lxc/ not found"},
      {"hierarchy zero", std::string("A=1\0", 4), "0:devices:/docker/" + id64 + "\n",
       no_host + "; docker parse LN; /lxc/ not found"},
      {"last line without newline", std::string("A=1\0", 4), "12:devices:/docker/" + id64,
       no_host + "; docker parse EOL; /lxc/ not found"},
      {"docker id not hex", std::string("A=1\0", 4), "12:devices:/docker/xyz\n",
       no_host + "; docker id invalid hex: xyz; /lxc/ not found"},
      {"docker id short", std::string("A=1\0", 4), "12:devices:/docker/0123456789ab\n",
       no_host + "; docker id expected len 64: 0123456789ab; /lxc/ not found"},
      {"lxc", none, "4:devices:/lxc/ vt1 /system.slice/vttablet.service\n", "=LX=vt1"},
      {"lxc without suffix", std::string("A=1\0", 4), "4:devices:/lxc/vt1\n",
       no_host + "; /docker/ not found; lxc parse no '/' suffix: vt1"},
      {"lxc empty name", std::string("A=1\0", 4), "4:devices:/lxc//system.slice/a\n",
       no_host + "; /docker/ not found; lxc invalid suffix: /system.slice/a"},
      {"lxc other suffix", std::string("A=1\0", 4), "4:devices:/lxc/vt1/init.scope\n",
       no_host + "; /docker/ not found; lxc invalid suffix: vt1/init.scope"},
      {"lxc local name", std::string("A=1\0", 4), "4:devices:/lxc/localhost/system.slice/a\n",
       no_host +
           "; /docker/ not found; lxc invalid id: localhost suffix: localhost/system.slice/a"},
      {"lxc host's own name", std::string("A=1\0", 4), "4:devices:/lxc/db7/system.slice/a\n",
       no_host + "; /docker/ not found; lxc invalid id: db7 suffix: db7/system.slice/a"},
      {"lxc name with '='", std::string("A=1\0", 4), "4:devices:/lxc/a=b/system.slice/a\n",
       no_host + "; /docker/ not found; lxc invalid id: a=b suffix: a=b/system.slice/a"},
      {"lxc line without newline", std::string("A=1\0", 4), "4:devices:/lxc/vt1/system.slice/a",
       no_host + "; /docker/ not found; lxc parse EOL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "db7" is passed as the host name, so the case with an lxc name of db7 must be refused.
    Result<std::string> got = ContainerNameFrom(c.environ, c.cgroup, "db7");
    // A leading '=' marks a successful case; the rest of want is compared with the returned name.
    if (c.want.front() == '=') {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.want.substr(1));
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.status().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace tw::ps
