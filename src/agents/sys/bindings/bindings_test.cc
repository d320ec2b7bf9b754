#include "agents/sys/bindings/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agents/sys/ps/procfs.h"
#include "log/testing/captured_log.h"

namespace tw::bindings {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Falls back to "." when TW_TEST_SOURCE_DIR is unset, so the tests also run from the source
// directory.
std::string Tree() {
  const char* src = std::getenv("TW_TEST_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/testdata/proc";
}

Host FixtureHost() {
  Host host(Tree());
  host.EnableNamespaces();
  return host;
}

std::string Text(const std::optional<Bindings>& b) { return b ? b->String() : "<none>"; }

TEST(ParseBindings, Forms) {
  struct Case {
    const char* text;
    const char* want;  // the text form, or "<none>"
  };
  // The wanted forms show the normalisation: "0:3306" becomes "[::]:3306", a v4-mapped v6 address
  // becomes plain v4, and without resolving the list keeps its written order.
  const Case cases[] = {
      {"127.0.0.1:15000", "127.0.0.1:15000"},
      {"127.0.0.1:15000,0:3306,[::1]:15001", "127.0.0.1:15000,[::]:3306,[::1]:15001"},
      {"HN=3f4e2a1b9c0d@(127.0.0.1:15000)", "HN=3f4e2a1b9c0d@(127.0.0.1:15000)"},
      {"LX=vt1@(10.0.3.15:15100,[::ffff:10.0.3.15]:15101)",
       "LX=vt1@(10.0.3.15:15100,10.0.3.15:15101)"},
      {"HN=3f4e2a1b9c0d@127.0.0.1:15000", "<none>"},  // no parentheses
      {"@(127.0.0.1:15000)", "<none>"},                // no name
      {"vt@(127.0.0.1:15000", "<none>"},
      {"vt@()", "<none>"},
      {"vt@(127.0.0.1:1)@(127.0.0.1:2)", "<none>"},
      {"127.0.0.1:15000,vtgate", "<none>"},  // one item is no address
      {"127.0.0.1:15000,", "<none>"},
      {"localhost:15000", "<none>"},  // names only when resolving
      {"", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Parsed with resolve off, so the host name case must fail rather than be looked up.
    EXPECT_EQ(Text(ParseBindings(c.text, false)), c.want);
  }
}

TEST(ParseBindings, ResolvedNamesAreSorted) {
  std::optional<Bindings> b = ParseBindings("vt@(localhost:15000,10.0.0.1:1)", true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->container, "vt");
  EXPECT_THAT(b->bind, Contains("127.0.0.1:15000"));
  EXPECT_THAT(b->bind, Contains("10.0.0.1:1"));
  EXPECT_TRUE(std::is_sorted(b->bind.begin(), b->bind.end()));
  // A single name that does not resolve rejects the whole text; the .invalid domain never
  // resolves.
  EXPECT_FALSE(ParseBindings("vt@(no-such-host.invalid:1)", true));
}

TEST(Bindings, EqualAndContains) {
  struct Case {
    const char* a;  // "" for none
    const char* b;
    bool contains;
    bool equal;
  };
  // The two reordered lists show that Contains ignores order while Equal, comparing text forms,
  // does not.
  const Case cases[] = {
      {"", "", true, true},
      {"c@(127.0.0.1:1)", "", false, false},
      {"", "c@(127.0.0.1:1)", false, false},
      {"c@(127.0.0.1:1)", "c@(127.0.0.1:1)", true, true},
      {"c@(127.0.0.1:1)", "d@(127.0.0.1:1)", false, false},
      {"c@(127.0.0.1:1)", "127.0.0.1:1", false, false},
      {"c@(127.0.0.1:1,127.0.0.1:2)", "c@(127.0.0.1:2)", true, false},
      {"c@(127.0.0.1:1,127.0.0.1:2)", "c@(127.0.0.1:2,127.0.0.1:1)", true, false},
      {"c@(127.0.0.1:1,127.0.0.1:2)", "c@(127.0.0.1:3)", false, false},
      {"c@(127.0.0.1:2)", "c@(127.0.0.1:1,127.0.0.1:2)", false, false},
  };
  // An empty string means an absent value here and is mapped to nullopt directly.
  auto parse = [](const char* t) {
    return *t == '\0' ? std::nullopt : ParseBindings(t, false);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(Contains(parse(c.a), parse(c.b)), c.contains);
    EXPECT_EQ(Equal(parse(c.a), parse(c.b)), c.equal);
  }
}

TEST(Host, NamespaceSupportFollowsTheKernelRelease) {
  // The fixture's process 1 has network namespace inode 4026531840, and that becomes the host
  // namespace.
  EXPECT_EQ(FixtureHost().host_namespace(), 4026531840u);

  // The pid in the name keeps concurrent test runs from sharing the directory.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("tw-old-kernel-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "sys/kernel");
  std::filesystem::create_directories(root / "1/ns");
  // The link target has the kernel's "net:[inode]" form, so process 1's namespace is readable in
  // every case below.
  std::filesystem::create_symlink("net:[4026531840]", root / "1/ns/net");
  // A release older than 3.0.0, an empty one and an unparseable one each leave support off.
  for (const char* release : {"2.6.32-504.el6.x86_64\n", "", "unknown\n"}) {
    SCOPED_TRACE(release);
    std::ofstream(root / "sys/kernel/osrelease") << release;
    Host old(root.string());
    old.EnableNamespaces();
    EXPECT_EQ(old.host_namespace(), 0u);
  }
  // The same tree with a recent release turns support on and reads process 1's namespace.
  std::ofstream(root / "sys/kernel/osrelease") << "4.15.0-112-generic\n";
  Host recent(root.string());
  recent.EnableNamespaces();
  EXPECT_EQ(recent.host_namespace(), 4026531840u);
  std::filesystem::remove_all(root);

  // Without support no process has bindings.
  EXPECT_FALSE(Host(Tree()).BindingsOf(2201, false));
}

TEST(Host, BindingsOfCapturedProcesses) {
  const Host host = FixtureHost();
  struct Case {
    pid_t pid;
    const char* want;
  };
  const Case cases[] = {
      {2201,
       "HN=3f4e2a1b9c0d@(127.0.0.1:15000,0.0.0.0:15991,[::1]:15001,127.0.0.1:15002,[::]:3306)"},
      {2202, "HN=0123456789ab@(0.0.0.0:15000,0.0.0.0:15999)"},
      {2203, "LX=vt1@(10.0.3.15:15100)"},
      {2204, "<none>"},  // the host's own namespace, whatever it listens on
      {2205, "<none>"},  // gone
      {4242, "<none>"},  // never there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    // Quiet lookups keep the warnings for 2205 and 4242 out of the test log.
    EXPECT_EQ(Text(host.BindingsOf(c.pid, true)), c.want);
  }
}

TEST(Host, OnlyALoudLookupExplainsAMissingContainer) {
  const Host host = FixtureHost();
  const std::string line =
      "[WARN] Cannot retrieve container name: environ not found; cgroup not found; cgroup not "
      "found";
  {
    // Captured at DEBUG, so the absence of the warning cannot come from level filtering.
    log::testing::CapturedLog log(log::DEBUG);
    EXPECT_FALSE(host.BindingsOf(2205, true));
    EXPECT_THAT(log.Lines(), Not(Contains(line)));
  }
  log::testing::CapturedLog log(log::DEBUG);
  EXPECT_FALSE(host.BindingsOf(2205, false));
  EXPECT_THAT(log.Lines(), Contains(line));
  ASSERT_TRUE(host.BindingsOf(2203, false));
  // The debug line shows how the decision is made: the process's namespace inode compared with the
  // host's, followed by each address it binds.
  EXPECT_THAT(log.Lines(),
              Contains("[DEBUG] pid 2203 inode 4026532400(!=4026531840) binding 10.0.3.15:15100"));
}

TEST(Host, FindProcess) {
  const Host host = FixtureHost();
  struct Case {
    const char* want;
    pid_t pid;        // 0: fails
    const char* log;  // the warning on failure
  };
  // Matching is a subset test in any order (2201 is found with [::]:3306 listed first); a
  // container or address that no process has fails, and so does a match on two processes.
  const Case cases[] = {
      {"HN=3f4e2a1b9c0d@(127.0.0.1:15000)", 2201, nullptr},
      {"HN=3f4e2a1b9c0d@([::]:3306,127.0.0.1:15000)", 2201, nullptr},
      {"HN=0123456789ab@(0.0.0.0:15999)", 2202, nullptr},
      {"LX=vt1@(10.0.3.15:15100)", 2203, nullptr},
      // A server and its helper in one container share the socket.
      {"HN=0123456789ab@(0.0.0.0:15000)", 0,
       "[WARN] Bindings HN=0123456789ab@(0.0.0.0:15000) match 2>1 PIDs: [2202 2208]"},
      {"HN=ffffffffffff@(127.0.0.1:15000)", 0,
       "[WARN] SetupNetNamespace cannot match bindings HN=ffffffffffff@(127.0.0.1:15000)"},
      {"HN=3f4e2a1b9c0d@(127.0.0.1:15001)", 0,
       "[WARN] SetupNetNamespace cannot match bindings HN=3f4e2a1b9c0d@(127.0.0.1:15001)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Captured at INFO: a success must log nothing at that level or above.
    log::testing::CapturedLog log(log::INFO);
    Result<pid_t> got = host.FindProcess(*ParseBindings(c.want, false));
    if (c.pid != 0) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.pid);
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_FALSE(got.ok());
      // A failure writes exactly one warning, naming the bindings and, for duplicates, the count
      // and pids.
      EXPECT_THAT(log.Lines(), ::testing::ElementsAre(c.log));
    }
  }
}

TEST(SetupNetNamespace, JoinsTheOneMatchingProcess) {
  const Host host = FixtureHost();
  std::vector<pid_t> joined;
  auto join = [&](pid_t pid) {
    joined.push_back(pid);
    // Records every pid it is asked to join and fails only for 2203, imitating a join the kernel
    // refuses.
    return pid == 2203 ? Status::Error("setns: Operation not permitted") : Status::Ok();
  };
  EXPECT_TRUE(SetupNetNamespace(*ParseBindings("HN=3f4e2a1b9c0d@(127.0.0.1:15000)", false), host,
                                join)
                  .ok());
  // A join that fails is the set-up's failure.
  EXPECT_FALSE(SetupNetNamespace(*ParseBindings("LX=vt1@(10.0.3.15:15100)", false), host, join)
                   .ok());
  // Nothing matches: nothing is joined.
  EXPECT_FALSE(
      SetupNetNamespace(*ParseBindings("HN=ffffffffffff@(127.0.0.1:1)", false), host, join).ok());
  // No container: nothing to join, and nothing has been joined before.
  EXPECT_TRUE(SetupNetNamespace(*ParseBindings("127.0.0.1:15000", false), host, join).ok());
  // 2201 succeeds, 2203 is attempted and fails; the unknown container and the container-less
  // bindings never reach the joiner.
  EXPECT_EQ(joined, (std::vector<pid_t>{2201, 2203}));
}

TEST(Host, ThisHost) {
  Host host;
  host.EnableNamespaces();
  ASSERT_NE(host.host_namespace(), 0u) << "a kernel without network namespaces";
  // Process 1's namespace when readable, else this process's own, mirroring how EnableNamespaces
  // picks the host namespace.
  EXPECT_EQ(host.host_namespace(), ps::NetNamespaceID("/proc", 1)
                                      .value_or(*ps::NetNamespaceID("/proc", "self")));
  // The test runs in the host's namespace (or in that of process 1).
  EXPECT_FALSE(host.BindingsOf(::getpid(), false));
}

}  // namespace
}  // namespace tw::bindings
