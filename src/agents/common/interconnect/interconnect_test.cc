#include "agents/common/interconnect/interconnect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/common/interconnect/sniffer_link.h"
#include "core/health/testing/recorder.h"
#include "core/sync/task.h"
#include "log/testing/captured_log.h"

namespace tw::interconnect {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "interconnect-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// A link under a plain task whose end the test can wait for, reporting to
// a recorder.
struct TestLink {
  std::shared_ptr<health::testing::Recorder> health =
      std::make_shared<health::testing::Recorder>();
  std::shared_ptr<sync::Signal> task_done;
  std::shared_ptr<CtsChannels> cts;

  TestLink(LinkOptions opts, std::vector<CommFunc> fns) {
    opts.checkin_name = "link";
    opts.start_checkin = [h = health](const std::string&) { return h; };
    opts.runner = [this](const std::string& name, std::function<void()> work) {
      task_done = sync::StartTask(name, std::move(work));
    };
    cts = ConnectAgents(opts, std::move(fns));
  }
  // Stops the link as the shutdown does and waits for its task.
  void Stop() {
    CtsCloser closer;
    closer.Store(cts);
    closer.Close();
    if (task_done) task_done->Wait();
  }
};

// Reads until the peer's end; the first byte names the connection.
std::string ReadAll(Conn& c) {
  std::string got;
  char buf[64];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return got;
    got.append(buf, *n);
  }
}

TEST(SocketPath, PreparedOrRefused) {
  TempDir tmp;
  const mode_t old_umask = ::umask(022);
  struct Case {
    const char* name;
    std::string path;
    std::function<void(const std::string&)> setup;
    const char* error;  // empty: accepted
  };
  const std::string target = tmp / "target";
  ASSERT_TRUE(fs::create_directory(target));
  const std::vector<Case> cases = {
      {"bare file name", "ipc", nullptr, "invalid socket path ipc"},
      {"dot directory", "./ipc", nullptr, "invalid socket path ./ipc"},
      {"no last element", tmp / "run/", nullptr, "invalid socket path"},
      {"missing run directory", tmp / "a/b/ipc", nullptr, ""},
      {"stale socket", tmp / "stale/ipc",
       [](const std::string& p) {
         fs::create_directory(fs::path(p).parent_path());
         ASSERT_TRUE(ListenUnix(p).ok());
       },
       ""},
      {"regular file", tmp / "file/ipc",
       [](const std::string& p) {
         fs::create_directory(fs::path(p).parent_path());
         std::ofstream(p) << "x";
       },
       ""},
      {"directory", tmp / "dir/ipc",
       [](const std::string& p) { fs::create_directories(p); }, "it is a directory"},
      {"symbolic link", tmp / "link/ipc",
       [&](const std::string& p) {
         fs::create_directory(fs::path(p).parent_path());
         fs::create_symlink(target, p);
       },
       "it is a symbolic link"},
      {"run directory is a file", tmp / "plain/ipc",
       [](const std::string& p) { std::ofstream(fs::path(p).parent_path()) << "x"; },
       "error creating run dir:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup(c.path);
    const Status s = PrepareSocketPath(c.path);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(ModeOf(c.path), 0u) << "something left at the path";
      EXPECT_EQ(ModeOf(fs::path(c.path).parent_path()) & 07777, 0755u);
    } else {
      EXPECT_THAT(s.message(), HasSubstr(c.error));
    }
  }
  // Neither the directory nor the link target was touched.
  EXPECT_TRUE(fs::is_directory(tmp / "dir/ipc"));
  EXPECT_TRUE(fs::is_symlink(tmp / "link/ipc"));
  EXPECT_TRUE(fs::is_directory(target));
  ::umask(old_umask);
}

TEST(SocketPath, SnifferPathAndSocketMode) {
  EXPECT_EQ(SnifferSocketPath("/var/run/tarnwhistle/", "tw-vitess-metrics", 42),
            "/var/run/tarnwhistle/tw-vitess-metrics_42/ipc");
  TempDir tmp;
  const std::string path = tmp / "ipc";
  auto fd = ListenUnix(path);
  ASSERT_TRUE(fd.ok()) << fd.status().message();
  EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
  EXPECT_EQ(ModeOf(path) & 07777, 0700u);
  ::close(*fd);
}

// A listener that never accepts fills its backlog; dialing it then fails
// at once instead of waiting (the link dials holding its lock).
TEST(SocketPath, DialingAFullBacklogFailsWithoutWaiting) {
  TempDir tmp;
  const std::string path = tmp / "ipc";
  auto fd = ListenUnix(path);
  ASSERT_TRUE(fd.ok());
  std::vector<std::shared_ptr<Conn>> held;
  Status failed;
  for (int i = 0; i < 1000 && failed.ok(); ++i) {
    auto c = DialUnix(path);
    if (c.ok()) {
      held.push_back(*c);
    } else {
      failed = c.status();
    }
  }
  EXPECT_THAT(failed.message(), HasSubstr("dial unix " + path + ": "));
  ::close(*fd);
}

TEST(Link, NoFunctionsCompletesAtOnceWithoutSocket) {
  TempDir tmp;
  LinkOptions opts;
  opts.path = tmp / "run/ipc";
  auto cts = ConnectAgents(opts, {});
  EXPECT_TRUE(cts->exit_completed->raised());
  EXPECT_FALSE(fs::exists(tmp / "run"));
}

// A second connection replaces the first: the first is closed once the
// second is accepted, and the function starts on the second only after it
// has returned from the first. A function returning CommRestart leaves the
// link waiting for the next connection.
TEST(Link, PassiveNewConnectionReplacesTheOld) {
  TempDir tmp;
  const std::size_t fds_before = OpenDescriptors();
  LinkOptions opts;
  opts.path = tmp / "run/ipc";
  sync::Chan<std::string> events(16);
  TestLink link(opts, {[&](Conn& c, MulticloseSignal&) -> std::uint8_t {
                  char first = 0;
                  auto n = c.Read(&first, 1);
                  if (n.ok() && *n == 1) {
                    events.Send(std::string("start ") + first);
                    ReadAll(c);
                    events.Send(std::string("end ") + first);
                  }
                  return kCommRestart;
                }});
  // The socket appears once the link task has listened: dial until then.
  std::shared_ptr<Conn> a;
  while (!a) {
    auto c = DialUnix(opts.path);
    if (c.ok()) a = *c;
    std::this_thread::yield();
  }
  EXPECT_EQ(ModeOf(opts.path) & 07777, 0700u);
  ASSERT_TRUE(a->WriteAll("A").ok());
  EXPECT_EQ(events.Recv(), "start A");

  auto b = DialUnix(opts.path);
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE((*b)->WriteAll("B").ok());
  EXPECT_EQ(events.Recv(), "end A");
  EXPECT_EQ(events.Recv(), "start B");
  EXPECT_EQ(ReadAll(*a), "");  // the agent closed the first connection

  (*b)->Close();  // the peer goes away: CommRestart, then wait for a new peer
  EXPECT_EQ(events.Recv(), "end B");
  auto c = DialUnix(opts.path);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->WriteAll("C").ok());
  EXPECT_EQ(events.Recv(), "start C");

  link.Stop();  // closes the connection the function reads
  EXPECT_EQ(events.Recv(), "end C");
  EXPECT_THAT(link.health->reports(), ElementsAre("ok", "ok", "ok", "exit"));
  // Once stopped, the link holds no descriptor: listener and every
  // connection are closed.
  a.reset();
  b->reset();
  c->reset();
  EXPECT_EQ(OpenDescriptors(), fds_before);
}

// The owner's stop while the link waits in accept ends the loop; with no
// function running, completion follows at once.
TEST(Link, StopWhileWaitingForAPeer) {
  TempDir tmp;
  LinkOptions opts;
  opts.path = tmp / "ipc";
  TestLink link(opts, {[](Conn&, MulticloseSignal&) -> std::uint8_t { return kCommRestart; }});
  while (!fs::exists(opts.path)) std::this_thread::yield();
  link.Stop();
  EXPECT_TRUE(link.cts->exit_completed->raised());
  EXPECT_THAT(link.health->reports(), ElementsAre("exit"));
}

// CommStop from a function, or CommDone from the last one, shuts the link
// down without the owner asking.
TEST(Link, FunctionsEndTheLink) {
  for (std::uint8_t code : {std::uint8_t{kCommStop}, std::uint8_t{7}, std::uint8_t{kCommDone}}) {
    SCOPED_TRACE(static_cast<int>(code));
    TempDir tmp;
    LinkOptions opts;
    opts.path = tmp / "ipc";
    TestLink link(opts, {[code](Conn&, MulticloseSignal&) { return code; }});
    std::shared_ptr<Conn> peer;
    while (!peer) {
      auto c = DialUnix(opts.path);
      if (c.ok()) peer = *c;
      std::this_thread::yield();
    }
    link.cts->exit_completed->Wait();
    link.task_done->Wait();
    EXPECT_FALSE(link.cts->exit_request->raised());
  }
}

// No peer listening: every attempt fails, one warning per 240 of them,
// one attempt every 250 ms of the link's clock.
TEST(Link, ActiveRetriesAndWarnsOncePer240Failures) {
  log::testing::CapturedLog log;
  TempDir tmp;
  sync::ManualClock clock;
  LinkOptions opts;
  opts.path = tmp / "nobody";
  opts.active = true;
  opts.clock = &clock;
  TestLink link(opts, {[](Conn&, MulticloseSignal&) -> std::uint8_t { return kCommRestart; }});
  const auto start = clock.Now();
  for (int i = 0; i < 480; ++i) {
    clock.BlockUntilSleepers(1);
    // Failure i + 1 has happened: the warning comes with the 240th.
    if (i == 238 || i == 239) {
      EXPECT_EQ(log.Count("error dialing connection:"), i == 238 ? 0 : 1);
    }
    clock.Advance(std::chrono::milliseconds(250));
  }
  clock.BlockUntilSleepers(1);
  EXPECT_EQ(log.Count("error dialing connection: dial unix " + opts.path + ": "), 2);
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(120));
  link.Stop();
  const auto reports = link.health->reports();
  EXPECT_EQ(reports.size(), 482u);
  EXPECT_THAT(reports.front(), HasSubstr("error:dial unix"));
  EXPECT_EQ(reports.back(), "exit");
}

// The active role runs its function on each connection it dials and dials
// again when the function asks for a restart.
TEST(Link, ActiveDialsAgainAfterRestart) {
  TempDir tmp;
  const std::string path = tmp / "ipc";
  auto listener = ListenUnix(path);
  ASSERT_TRUE(listener.ok());
  LinkOptions opts;
  opts.path = path;
  opts.active = true;
  std::atomic<int> runs{0};
  TestLink link(opts, {[&](Conn& c, MulticloseSignal& restart) -> std::uint8_t {
                  c.WriteAll("hi").ok();
                  // The third run holds its connection until the link stops.
                  if (++runs == 3) restart.signal().Wait();
                  return kCommRestart;
                }});
  for (int i = 0; i < 2; ++i) {
    const int fd = ::accept(*listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    Conn conn(fd);
    EXPECT_EQ(ReadAll(conn), "hi");
  }
  const int fd = ::accept(*listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  Conn third(fd);
  char buf[2];
  ASSERT_EQ(::recv(fd, buf, 2, MSG_WAITALL), 2);
  link.Stop();
  EXPECT_EQ(ReadAll(third), "");  // closed by the stop
  EXPECT_EQ(runs, 3);
  ::close(*listener);
}

}  // namespace
}  // namespace tw::interconnect
