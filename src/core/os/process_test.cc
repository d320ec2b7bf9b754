/*
 * Tests RunProgram by running small shell scripts written into a temporary directory, then
 * checking the returned output, the error text and what the scripts left on disk. Script writes
 * each program, ReadAll reads back files a script wrote, and Short gives a 200 ms limit. Each test
 * makes its own TempDir, so scripts and marker files never meet across tests. The checks cover
 * argument passing, how failures are worded, killing at the deadline, and output limits.
 */
#include "core/os/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "xnet/testing/child.h"

namespace tw::os {
namespace {

using xnet::testing::TempDir;

// The 0755 mode makes the script runnable directly; without it the run fails the way the "plain"
// case in the failures test does.
std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  dir.Write(name, "#!/bin/sh\n" + body);
  const std::string path = dir.File(name);
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 200 ms is ample for scripts that end at once; tests that must outlast it set their own timeout.
RunLimits Short() {
  RunLimits l;
  l.timeout = std::chrono::milliseconds(200);
  return l;
}

TEST(RunProgram, EveryArgumentReachesTheProgramAsOneWordUninterpreted) {
  TempDir dir;
  const std::string argv_file = dir.File("argv");
  // The script writes each argument it received followed by a NUL byte to argv_file, so the file
  // can be compared byte for byte with the list, including the empty word and the word holding a
  // newline.
  const std::string prog =
      Script(dir, "record", "printf '%s\\0' \"$@\" > '" + argv_file + "'\necho done\n");
  // Each word would change meaning if a shell read it: broken quoting, command substitution, a
  // glob, and the first would create the file "pwned".
  const std::vector<std::string> args = {"'; touch " + dir.File("pwned") + "; '",
                                         "--help",
                                         "-sql",
                                         "two\nlines",
                                         "$(id)",
                                         "*",
                                         "`uname`",
                                         "",
                                         "a\"b'c"};
  auto got = RunProgram(prog, args, Short());
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->out, "done\n");
  std::string want;
  // Rebuilds the expected file: each argument and then one NUL, so the empty word adds only the
  // NUL.
  for (const auto& a : args) want += a + '\0';
  EXPECT_EQ(ReadAll(argv_file), want);
  EXPECT_FALSE(std::filesystem::exists(dir.File("pwned")));
}

TEST(RunProgram, FailuresAreWordedByHowTheProgramEnded) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* body;
    const char* want;
    const char* partial_out;
  };
  const Case cases[] = {
      {"exit3", "echo half\nexit 3\n", "exit status 3", "half\n"},
      {"term", "kill -TERM $$\n", "signal: terminated", ""},
      {"segv", "kill -SEGV $$\n", "signal: segmentation fault", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOutput partial;
    auto got = RunProgram(Script(dir, c.name, c.body), {}, Short(), &partial);
    ASSERT_FALSE(got.ok());
    // A core dump, where the system makes one, is added in brackets.
    EXPECT_EQ(got.status().message().substr(0, std::string(c.want).size()), c.want);
    // The exit case shows that output written before the failure still reaches partial.
    EXPECT_EQ(partial.out, c.partial_out);
  }
  auto missing = RunProgram(dir.File("absent"), {}, Short());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(),
            "fork/exec " + dir.File("absent") + ": no such file or directory");
  // A word with a NUL byte would arrive cut short: the run is refused.
  const std::string nul("select 1\0; drop table t", 23);
  const std::string never = Script(dir, "never", "touch '" + dir.File("ran") + "'\n");
  // The refusal must come before the program starts, so the marker file "ran" is never created.
  auto cut = RunProgram(never, {nul}, Short());
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.status().message(), "fork/exec " + dir.File("never") + ": invalid argument");
  EXPECT_FALSE(std::filesystem::exists(dir.File("ran")));
  // Written without chmod, so the file has no execute permission.
  dir.Write("plain", "#!/bin/sh\n");
  auto not_exec = RunProgram(dir.File("plain"), {}, Short());
  ASSERT_FALSE(not_exec.ok());
  EXPECT_EQ(not_exec.status().message(), "fork/exec " + dir.File("plain") + ": permission denied");
}

TEST(RunProgram, AHangingProgramAndWhatItStartedAreKilledAtTheDeadline) {
  TempDir dir;
  const std::string pidfile = dir.File("child.pid");
  // The shell's own child keeps the output pipe open: only killing the
  // whole group ends the run.
  const std::string prog =
      Script(dir, "hang", "echo started\nsleep 300 &\necho $! > '" + pidfile + "'\nwait\n");
  RunLimits l;
  l.timeout = std::chrono::seconds(1);  // ample for the shell to start its child
  RunOutput partial;
  auto got = RunProgram(prog, {}, l, &partial);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "context deadline exceeded (signal: killed)");
  EXPECT_TRUE(got.status().is(ErrorKind::kTimeout));
  EXPECT_EQ(partial.out, "started\n");
  // The shell's child got the kill too: it ends (a process descriptor turns
  // readable) without anyone waiting 300 seconds.
  const std::string pid_text = ReadAll(pidfile);
  ASSERT_FALSE(pid_text.empty());
  const pid_t sleeper = std::stoi(pid_text);
  // A negative descriptor means pidfd_open is unavailable or the process is already gone; the
  // check is then skipped.
  const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, sleeper, 0));
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    // poll returns 1 once the descriptor turns readable, that is, once the process has ended, well
    // before its 300 s sleep.
    EXPECT_EQ(::poll(&p, 1, 60'000), 1);
    ::close(pfd);
  }
}

TEST(RunProgram, OutputIsBounded) {
  TempDir dir;
  RunLimits l = Short();
  // 30 s lets "yes" pass the 1000-byte limit first, so the run ends by the output rule and not by
  // the deadline.
  l.timeout = std::chrono::seconds(30);
  l.max_stdout = 1000;
  l.collect_stderr = true;
  // The 17-byte error line exceeds this limit, which must not fail the run.
  l.max_stderr = 10;
  const std::string prog = Script(dir, "flood", "echo 0123456789abcdef >&2\nexec yes\n");
  RunOutput partial;
  auto got = RunProgram(prog, {}, l, &partial);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "output exceeds 1000 bytes (signal: killed)");
  // partial.out holds exactly the limit, not the bytes beyond it.
  EXPECT_EQ(partial.out.size(), 1000u);

  // Within the limits: both outputs collected, standard error cut.
  l.max_stdout = 6;
  auto fits = RunProgram(Script(dir, "fits", "printf 'exact!'\necho 0123456789abc >&2\n"), {}, l);
  ASSERT_TRUE(fits.ok()) << fits.status().message();
  EXPECT_EQ(fits->out, "exact!");
  // Only the first 10 of the 14 error bytes are kept.
  EXPECT_EQ(fits->err, "0123456789");
}

}  // namespace
}  // namespace tw::os
