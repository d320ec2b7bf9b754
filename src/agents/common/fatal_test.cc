#include "agents/common/fatal.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace tw::common {
namespace {

struct ChildResult {
  int pid = 0;
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string err;
};

// Runs the fatal-path child with `args` and collects its standard error.
ChildResult RunChild(std::vector<std::string> args) {
  args.insert(args.begin(), TW_FATAL_CHILD);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  ChildResult r;
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  r.pid = pid;
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  return r;
}

// One record of the default log output: date, time, then the line.
std::string Record(const std::string& line) {
  return R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + line + "\n";
}

TEST(FatalTest, ExitStatusAndLastLine) {
  struct Case {
    const char* mode;
    const char* code;
    const char* level;  // log level of the child
    int status;
    const char* want;  // regular expression over the whole of stderr; PID is the child's
  };
  const Case kCases[] = {
      {"fatalln", "2", "4", 2, R"(\[FATAL\] PID cannot connect: 42)"},
      {"fatalf", "3", "4", 3, R"(\[FATAL\] PID bad proxy: socks9://x)"},
      {"fatalln", "4", "4", 4, R"(\[FATAL\] PID cannot connect: 42)"},
      {"fatalf", "5", "4", 5, R"(\[FATAL\] PID bad proxy: socks9://x)"},
      {"fatalln", "7", "4", 7, R"(\[FATAL\] PID cannot connect: 42)"},
      // With source positions the line names the caller, not this package.
      {"fatalf", "7", "7", 7, R"(common_fatal_child\.cc:\d+: \[FATAL\] PID bad proxy: socks9://x)"},
      // The process id shows at every level that writes the line.
      {"fatalln", "5", "1", 5, R"(\[FATAL\] PID cannot connect: 42)"},
      {"panic", "0", "3", 125, R"(\[FATAL\] PID PANIC: boom [^\n]*\n(.*\n)+)"},
      // Below FATAL nothing is written, but the status stands.
      {"fatalln", "3", "0", 3, nullptr},
      {"panic", "0", "4", 125, R"(\[FATAL\] PID PANIC: boom [^\n]*\n(.*\n)+)"},
      {"panic", "0", "0", 125, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.code + " level " + c.level);
    ChildResult r = RunChild({c.mode, c.code, c.level});
    EXPECT_EQ(r.status, c.status);
    if (c.want == nullptr) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    std::string want = std::regex_replace(std::string(c.want), std::regex("PID"),
                                          "pid\\[" + std::to_string(r.pid) + "\\]");
    EXPECT_TRUE(std::regex_match(r.err, std::regex(Record(want)))) << r.err;
  }
}

TEST(FatalTest, PanicExitsEvenWhenLoggingBlocks) {
  // The watchdog ends the child after its delay; nothing else would.
  ChildResult r = RunChild({"panic-blocked-log", "0"});
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tw::common
