/*
 * Checks the process log end to end. Each test installs a sink that gathers records in memory,
 * sets a level, logs, and compares the exact text with the pid filled in. Later tests switch the
 * output to a rotating file or to a Unix datagram socket bound as the system log, and read back
 * what arrived. The exit paths run as gtest death tests, which fork a child. Those checks match
 * the child's standard error and exit status, and the exit state of one child does not reach the
 * next.
 */
#include "log/log.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace tw::log {
namespace {

using ::testing::ContainsRegex;
using ::testing::MatchesRegex;

// Collects the records written to the log.
class CaptureSink final : public Sink {
 public:
  // The string is shared, so the fixture can still read it after SetSink has taken the sink.
  // SetSink reads `timestamp` through WantsTimestamp to switch the date header on or off.
  CaptureSink(std::shared_ptr<std::string> out, bool timestamp)
      : out_(std::move(out)), timestamp_(timestamp) {}
  void Write(std::string_view record) override { out_->append(record); }
  bool WantsTimestamp() const override { return timestamp_; }

 private:
  std::shared_ptr<std::string> out_;
  bool timestamp_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  // With no timestamp the captured records have no date, so the expected lines can be compared
  // exactly. Each test gets its own directory from mkdtemp.
  void SetUp() override {
    SetLevel(INFO);
    SetSink(std::make_unique<CaptureSink>(out_, false));
    char tmpl[] = "/tmp/log_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Restoring standard error first destroys any file sink, which closes its file before the
  // entries are removed. Only entries one level deep are removed before rmdir.
  void TearDown() override {
    SetSink(nullptr);
    SetLevel(INFO);
    if (DIR* d = opendir(dir_.c_str())) {
      while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") std::remove((dir_ + "/" + n).c_str());
      }
      closedir(d);
    }
    rmdir(dir_.c_str());
  }

  // Empties the buffer as it reads it, so each case sees only its own records.
  std::string Take() { return std::exchange(*out_, std::string()); }

  // Put in place of "PID" in the expected lines, because at INFO and above the prefix carries the
  // process id.
  const std::string pid_ = std::to_string(getpid());
  std::shared_ptr<std::string> out_ = std::make_shared<std::string>();
  std::string dir_;
};

TEST_F(LogTest, LineFormatByLevel) {
  struct Case {
    const char* name;
    int set_level;
    std::function<void()> log;
    std::string want;  // "PID" stands for the process id, "LINE" for `line`
    int line = 0;
    const char* panic = nullptr;  // the Failure's text, when the call throws
  };
  const Case cases[] = {
      {"warn below info has no pid", WARN, [] { Warnf("disk {}% full", 93); },
       "[WARN] disk 93% full\n"},
      {"warn at info has the pid", INFO, [] { Warn("retry ", 3); }, "[WARN] pid[PID] retry 3\n"},
      {"print at verbose", VERBOSE, [] { Printf("started"); }, "[INFO] pid[PID] started\n"},
      {"print below info is dropped", WARN, [] { Print("x"); }, ""},
      {"debug at info is dropped", INFO, [] { Debugf("x"); }, ""},
      {"debugln joins with blanks", DEBUG, [] { Debugln("a", 1, 2); },
       "[DEBUG] pid[PID] a 1 2\n"},
      {"plain form spaces only between non-texts", INFO, [] { Print("a", 1, 2, "b", 3, 4.5); },
       "[INFO] pid[PID] a1 2b3 4.5\n"},
      {"status operand prints its message", INFO,
       [] { Println("failed:", Status::Error("no route")); }, "[INFO] pid[PID] failed: no route\n"},
      {"a lone named operand is logged, not declared", INFO,
       [] {
         const std::string addr = "10.0.0.1";
         // A std::string is text to the joining code, so it is written as it stands.
         if (!addr.empty()) Println(addr);
       },
       "[INFO] pid[PID] 10.0.0.1\n"},
      {"trailing newline is not doubled", INFO, [] { Printf("done\n"); },
       "[INFO] pid[PID] done\n"},
      {"disabled writes nothing", DISABLED, [] { Warn("x"); }, ""},
      {"panic at error writes FATAL", ERROR, [] { Panicf("bad state {}", 7); },
       "[FATAL] bad state 7\n", 0, "bad state 7"},
      {"panic at fatal only throws", FATAL, [] { Panic("bad", " state"); }, "", 0, "bad state"},
      {"panicln at info", INFO, [] { Panicln("x", 1); }, "[FATAL] pid[PID] x 1\n", 0, "x 1\n"},
      // The logging call and __LINE__ must stay on one line.
      {"source positions at level 7", SOURCE,
       [] { Debugf("here"); }, "log_test.cc:LINE: [DEBUG] pid[PID] here\n", __LINE__},
      {"12 behaves as 7", 12,
       [] { Warn("w"); }, "log_test.cc:LINE: [WARN] pid[PID] w\n", __LINE__},
      {"-3 disables", -3, [] { Warn("w"); }, ""},
  };
  // Every case sets its own level, so the order of the cases does not matter. Panic cases must
  // throw Failure with the message without its prefix. Whatever was written is checked either way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLevel(c.set_level);
    if (c.panic != nullptr) {
      try {
        c.log();
        ADD_FAILURE() << "no failure thrown";
      } catch (const Failure& f) {
        EXPECT_EQ(std::string(f.what()), c.panic);
      }
    } else {
      c.log();
    }
    std::string want = c.want;
    if (auto p = want.find("PID"); p != std::string::npos) want.replace(p, 3, pid_);
    // The lambda's call and the case's __LINE__ share a line, so the position that Format or
    // Operand records matches `c.line`.
    if (auto p = want.find("LINE"); p != std::string::npos) {
      want.replace(p, 4, std::to_string(c.line));
    }
    EXPECT_EQ(Take(), want);
  }
}

TEST_F(LogTest, LevelIsClampedAndSourceStoresDebug) {
  // SOURCE (7) is stored as DEBUG, and 12 is first clamped to 7. The last pair, 6, turns source
  // positions off again before the Debugf below.
  const std::pair<int, int> cases[] = {{-3, DISABLED}, {0, DISABLED}, {4, INFO},
                                       {7, DEBUG},     {12, DEBUG},   {6, DEBUG}};
  for (auto [set, stored] : cases) {
    SetLevel(set);
    EXPECT_EQ(Level(), stored) << "SetLevel(" << set << ")";
  }
  // Leaving SOURCE for DEBUG turns the source positions off again.
  Debugf("plain");
  EXPECT_EQ(Take(), "[DEBUG] pid[" + pid_ + "] plain\n");
  EXPECT_EQ(LevelName(7), "SOURCE");
  EXPECT_THROW(LevelName(8), Failure);
}

TEST_F(LogTest, HeaderHasDateAndTime) {
  // A sink that wants timestamps switches the date header on. OutputLine then adds only that
  // header, because its text already carries the prefix.
  SetSink(std::make_unique<CaptureSink>(out_, true));
  OutputLine("[FATAL] pid[1] built by the caller", SourceLocation::current());
  Printf("hello");
  EXPECT_THAT(Take(), MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                   "\\[FATAL\\] pid\\[1\\] built by the caller\n"
                                   "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                   "\\[INFO\\] pid\\[[0-9]+\\] hello\n"));
}

TEST_F(LogTest, UseLogfileKeepsHeaderFlags) {
  SetSink(std::make_unique<CaptureSink>(out_, true));
  // SOURCE turns on source positions. The expected file record shows that they and the date header
  // survive the switch to the file.
  SetLevel(SOURCE);
  const std::string path = dir_ + "/agent.log";
  ASSERT_TRUE(UseLogfile(path, {.MaxSize = 1000}).ok());
  Warnf("to the file");
  EXPECT_THAT(ReadFile(path),
              MatchesRegex("[0-9/]{10} [0-9:]{8} log_test\\.cc:[0-9]+: "
                           "\\[WARN\\] pid\\[[0-9]+\\] to the file\n"));
  // Nothing reaches the capture sink any more, because the file has replaced it.
  EXPECT_EQ(Take(), "");

  // A file that cannot be opened leaves the output as it was.
  Status s = UseLogfile(dir_ + "/missing/agent.log");
  EXPECT_EQ(s.message(), "open " + dir_ + "/missing/agent.log: no such file or directory");
  Warnf("still the file");
  EXPECT_THAT(ReadFile(path), ContainsRegex("still the file\n$"));
}

TEST_F(LogTest, UseSyslogSendsInformationalRecordsWithoutDate) {
  const std::string sock_path = dir_ + "/log.sock";
  // A datagram socket bound in the temporary directory receives what UseSyslog sends, one record
  // per datagram.
  int srv = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(srv, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // A socket path with nothing bound to it fails, and the capture sink stays in place.
  EXPECT_FALSE(UseSyslog("agent_42", dir_ + "/absent.sock").ok());
  ASSERT_TRUE(UseSyslog("agent_42", sock_path).ok());
  Printf("hello {}", "syslog");
  char buf[512];
  ssize_t n = recv(srv, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  // "<6>" is facility 0 times 8 plus severity 6. Then come the month, the day padded with a blank,
  // the time, the tag with the pid, and the record without its own date header.
  EXPECT_THAT(std::string(buf, static_cast<size_t>(n)),
              MatchesRegex("<6>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
                           "agent_42\\[" + pid_ + "\\]: \\[INFO\\] pid\\[" + pid_ +
                           "\\] hello syslog\n"));
  // Detaches the socket sink before the receiving socket is closed.
  SetSink(nullptr);
  close(srv);
}

TEST_F(LogTest, FatalExitsWithStatusOne) {
  SetSink(nullptr);  // the child's standard error is what the check reads
  // At DISABLED, ExitWith writes nothing but still exits with status 1, so the child's standard
  // error is empty.
  SetLevel(DISABLED);
  EXPECT_EXIT(Fatal("not written"), ::testing::ExitedWithCode(1), "^$");
  SetLevel(INFO);
  // The standard error sink wants timestamps, so the record starts with the date and time.
  EXPECT_EXIT(Fatalf("gone {}", 1), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} \\[FATAL\\] pid\\[[0-9]+\\] gone 1\n$");
}

// Other threads keep logging while one ends the process: nothing may follow
// the last record, and a second thread ending the process at the same time
// does not mix its line in.
[[noreturn]] void ExitWhileOthersLog(int other_exits) {
  // Static, so the detached lambdas can use it without a capture. It counts records written by the
  // busy threads.
  static std::atomic<int> written{0};
  for (int i = 0; i < 3; ++i) {
    std::thread([] {
      for (;;) {
        Println("busy task line");
        written.fetch_add(1);
      }
    }).detach();
  }
  // These threads race this one to end the process. Only the first caller of Exit writes its
  // record, and the others wait there.
  for (int i = 0; i < other_exits; ++i) {
    std::thread([] { ExitWith(4, INFO, "INFO", "other last words"); }).detach();
  }
  while (written.load() < 100) std::this_thread::yield();  // the others are busy now
  ExitWith(4, INFO, "INFO", "last words");
}

TEST_F(LogTest, ExitRecordIsTheLastRecord) {
  SetSink(nullptr);
  SetLevel(INFO);
  for (int other_exits : {0, 2}) {
    SCOPED_TRACE(other_exits);
    // The pattern is anchored at the end: the last record must be the exit record of whichever
    // thread won, with no busy line after it.
    EXPECT_EXIT(ExitWhileOthersLog(other_exits), ::testing::ExitedWithCode(4),
                "\\[INFO\\] pid\\[[0-9]+\\] (other )?last words\n$");
  }
  EXPECT_EXIT(ExitWithStderr(6, "fatal error: gone\n"), ::testing::ExitedWithCode(6),
              "^fatal error: gone\n$");
  SetLevel(WARN);
  // At WARN, an exit whose minimum level is INFO is quiet but keeps its status 0.
  EXPECT_EXIT(ExitWith(0, INFO, "INFO", "below the level"), ::testing::ExitedWithCode(0), "^$");
}

TEST_F(LogTest, SetupOutputRejectsBadTargets) {
  SetSink(nullptr);
  // An unknown --log-type ends the process through Fatal with status 1.
  EXPECT_EXIT(SetupOutput("journal", dir_, "agent", 42, 50, 5), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] illegal value for --log-type:journal\n$");
  // The file name is the config name and the host id joined by an underscore, here agent_42.log. A
  // missing directory fails at open.
  EXPECT_EXIT(SetupOutput("file", dir_ + "/missing", "agent", 42, 50, 5),
              ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] open " + dir_ +
                  "/missing/agent_42\\.log: no such file or directory\n$");
  // "stderr" keeps standard error.
  SetupOutput("stderr", dir_, "agent", 42, 50, 5);
  EXPECT_EXIT(Fatal("x"), ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] x\n$");
}

// The file output captures the process's standard error and output, so it
// runs in a child process.
TEST_F(LogTest, SetupOutputFileCapturesStandardStreams) {
  // Runs in a child because the file output takes over the process's standard streams. stdout is
  // flushed so its line reaches the file before Fatal's record.
  EXPECT_EXIT(
      {
        SetSink(nullptr);
        SetupOutput("file", dir_ + "/", "agent", 42, 1, 5);
        Printf("into the file");
        (void)!write(2, "raw stderr\n", 11);
        std::printf("raw stdout\n");
        std::fflush(stdout);
        Fatal("bye");
      },
      ::testing::ExitedWithCode(1), "");
  // The parent reads the file after the child has exited. Raw writes sit between log records in
  // the order they were made, with no header.
  EXPECT_THAT(ReadFile(dir_ + "/agent_42.log"),
              MatchesRegex("[0-9/]{10} [0-9:]{8} \\[INFO\\] pid\\[[0-9]+\\] into the file\n"
                           "raw stderr\nraw stdout\n"
                           "[0-9/]{10} [0-9:]{8} \\[FATAL\\] pid\\[[0-9]+\\] bye\n"));
}

}  // namespace
}  // namespace tw::log
