/*
 * Tests the rotating log writer against a fresh temporary directory, using a manual clock so the
 * backup stamps can be predicted. The cases cover size rotation and numbering within one minute,
 * the exact-fit boundary and pruning to MaxBackups beside unrelated files. They also cover backup
 * listing order, oversized records, reopening after an outside move or removal, closing twice,
 * open errors and the capture of standard error and output, which runs in a child process.
 */
#include "log/logfile/logfile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/sync/clock.h"

namespace tw::logfile {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// 2023-11-14 22:13:20 UTC.
const sync::TimePoint kStart{seconds(1'700'000'000)};
// Stamp formats local time as %Y%m%d.%H%M, and SetUp sets TZ to UTC, so kStart gives this stamp;
// one minute later it becomes 20231114.2214.
constexpr const char* kStamp = "20231114.2213";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class LogfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any writer exists so localtime_r in the writer gives UTC stamps; tzset makes the
    // new TZ take effect.
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/logfile_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent_42.log";
  }
  void TearDown() override {
    // Removes only the plain files the tests create and then the directory; the loop in
    // KeepsAtMostMaxBackups also calls it to start each case afresh.
    for (const std::string& f : Files()) std::remove((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
  }

  // The names in the directory, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (d != nullptr) {
      struct dirent* e = readdir(d);
      if (e == nullptr) break;
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    if (d != nullptr) closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<Writer> Open(Options opts) {
    auto w = New(path_, opts, clock_);
    EXPECT_TRUE(w.ok()) << w.status().message();
    // A failed New yields nullptr after the EXPECT has shown the open error.
    return w.ok() ? std::move(w).value() : nullptr;
  }

  static void Put(Writer& w, const std::string& text) {
    auto n = w.Write(text);
    ASSERT_TRUE(n.ok()) << n.status().message();
    EXPECT_EQ(*n, text.size());
  }

  std::string Backup(const std::string& suffix) const { return path_ + "." + suffix; }

  sync::ManualClock clock_{kStart};
  std::string dir_;
  std::string path_;
};

TEST_F(LogfileTest, RotatesBySizeAndNumbersBackupsWithinAMinute) {
  auto w = Open({.MaxSize = 10, .MaxBackups = 0});
  Put(*w, "aaaaaa\n");
  // The live file holds 7 bytes and 7 + 4 = 11 > 10, so it becomes the stamp backup with index 0;
  // "cccccc\n" then gives 4 + 7 > 10 and .1, and "dddddd\n" gives .2.
  Put(*w, "bbb\n");  // 7 + 4 > 10: rotates first
  Put(*w, "cccccc\n");
  Put(*w, "dddddd\n");
  std::string s = kStamp;
  EXPECT_EQ(Files(), (std::vector<std::string>{"agent_42.log", "agent_42.log." + s,
                                               "agent_42.log." + s + ".1",
                                               "agent_42.log." + s + ".2"}));
  EXPECT_EQ(ReadFile(Backup(s)), "aaaaaa\n");
  EXPECT_EQ(ReadFile(Backup(s + ".1")), "bbb\n");
  EXPECT_EQ(ReadFile(Backup(s + ".2")), "cccccc\n");
  EXPECT_EQ(ReadFile(path_), "dddddd\n");

  // A restarted writer continues the numbering from the newest backup on disk.
  w.reset();
  // The new writer has no last backup in memory, so its first rotation lists the disk, finds .2 as
  // the newest of this minute and continues with .3.
  w = Open({.MaxSize = 10, .MaxBackups = 0});
  Put(*w, "eeeeee\n");
  EXPECT_EQ(ReadFile(Backup(s + ".3")), "dddddd\n");

  // A new minute starts again without an index.
  clock_.Advance(minutes(1));
  // The stamp differs from the last backup's, so the index restarts at 0 and the name gets no
  // index suffix.
  Put(*w, "ffffff\n");
  EXPECT_EQ(ReadFile(Backup("20231114.2214")), "eeeeee\n");
  EXPECT_EQ(ReadFile(path_), "ffffff\n");
}

TEST_F(LogfileTest, WriteThatFitsExactlyDoesNotRotate) {
  // 4 + 4 = 8 is not greater than MaxSize 8, so the second write appends without rotating.
  auto w = Open({.MaxSize = 8, .MaxBackups = 0});
  Put(*w, "1234");
  Put(*w, "5678");
  EXPECT_EQ(Files(), std::vector<std::string>{"agent_42.log"});
  EXPECT_EQ(ReadFile(path_), "12345678");
}

TEST_F(LogfileTest, KeepsAtMostMaxBackupsAndLeavesOtherFilesAlone) {
  struct Case {
    int max_backups;
    std::vector<std::string> backups_after;  // after two rotations in one minute
  };
  const std::string s = kStamp;
  // Traced with MaxBackups 2 (keep 1): the first rotation keeps 2211.1, deletes 2211 and 2210 and
  // renames to s; the second keeps s, deletes 2211.1 and renames to s.1.
  const Case cases[] = {
      {1, {s + ".1"}},
      {2, {s, s + ".1"}},
      {3, {"20231114.2211.1", s, s + ".1"}},
      {0, {"20231114.2210", "20231114.2211", "20231114.2211.1", s, s + ".1"}},
  };
  // Suffixes that are not backup stamps, or whose index does not parse.
  const std::vector<std::string> strangers = {"old", "20231114.22", "2023111.22133",
                                              "20231114.2213x", "20231114.2213.99999999999999999999"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_backups);
    // SetUp makes a new temporary directory, so each case starts from an empty one.
    TearDown();
    SetUp();
    for (const char* b : {"20231114.2210", "20231114.2211", "20231114.2211.1"}) {
      WriteFile(Backup(b), b);
    }
    // These fail the stamp pattern, or their index overflows int64 in from_chars, so ListBackups
    // never counts or deletes them.
    for (const std::string& x : strangers) WriteFile(Backup(x), x);

    auto w = Open({.MaxSize = 4, .MaxBackups = c.max_backups});
    // Into an empty file nothing rotates; "two\n" (4 + 4 > 4) makes backup s, and "three\n" makes
    // s.1 within the same minute.
    Put(*w, "one\n");
    Put(*w, "two\n");
    Put(*w, "three\n");

    std::vector<std::string> want = {"agent_42.log"};
    for (const std::string& b : c.backups_after) want.push_back("agent_42.log." + b);
    for (const std::string& x : strangers) want.push_back("agent_42.log." + x);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Files(), want);
    EXPECT_EQ(ReadFile(Backup(s + ".1")), "two\n");
    EXPECT_EQ(ReadFile(path_), "three\n");
  }
}

TEST_F(LogfileTest, ListsBackupsNewestFirstByNumericIndex) {
  for (const char* b : {"20231114.2212", "20231114.2213.2", "20231114.2213", "20231114.2213.10",
                        "20221231.2359.7"}) {
    WriteFile(Backup(b), "");
  }
  WriteFile(dir_ + "/other.log.20231114.2214", "");
  // Stamps compare as strings and indexes as numbers, so 10 comes before 2; other.log.* lacks the
  // "agent_42.log." prefix.
  std::vector<BackupInfo> want = {{"20231114.2213", 10}, {"20231114.2213", 2},
                                  {"20231114.2213", 0},  {"20231114.2212", 0},
                                  {"20221231.2359", 7}};
  EXPECT_EQ(ListBackups(path_), want);
}

TEST_F(LogfileTest, OversizedRecordIsWrittenWholeAfterOneRotation) {
  auto w = Open({.MaxSize = 10, .MaxBackups = 0});
  Put(*w, "abc\n");
  const std::string big(25, 'x');
  // 4 + 25 > 10 rotates once; the record then goes whole into the fresh file even though it alone
  // exceeds MaxSize.
  Put(*w, big);
  EXPECT_EQ(Files(), (std::vector<std::string>{"agent_42.log", "agent_42.log." + std::string(kStamp)}));
  EXPECT_EQ(ReadFile(Backup(kStamp)), "abc\n");
  EXPECT_EQ(ReadFile(path_), big);

  // Into an empty live file it goes without leaving an empty backup.
  w.reset();
  std::remove(Backup(kStamp).c_str());
  std::remove(path_.c_str());
  w = Open({.MaxSize = 10, .MaxBackups = 0});
  // The live file has size 0, which CheckFile never rotates.
  Put(*w, big);
  EXPECT_EQ(Files(), std::vector<std::string>{"agent_42.log"});
  EXPECT_EQ(ReadFile(path_), big);
}

TEST_F(LogfileTest, ReopensWhenTheFileWasMovedOrRemoved) {
  auto w = Open({.MaxSize = 0, .MaxBackups = 0});  // no size limit
  Put(*w, "first\n");
  ASSERT_EQ(rename(path_.c_str(), (dir_ + "/moved").c_str()), 0);
  // Stat on the path fails, so the writer drops its descriptor and creates a new file; the moved
  // one keeps "first".
  Put(*w, "second\n");
  EXPECT_EQ(ReadFile(dir_ + "/moved"), "first\n");
  EXPECT_EQ(ReadFile(path_), "second\n");

  ASSERT_EQ(unlink(path_.c_str()), 0);
  Put(*w, "third\n");
  EXPECT_EQ(ReadFile(path_), "third\n");
  EXPECT_EQ(Files(), (std::vector<std::string>{"agent_42.log", "moved"}));

  // umask can only be read by setting it, so the old mask is put back at once; the file mode is
  // 0640 less the mask.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
}

TEST_F(LogfileTest, CloseTwiceAndWriteAfterClose) {
  auto w = Open({});
  Put(*w, "a\n");
  EXPECT_TRUE(w->Close().ok());
  // With no open descriptor Close returns kInvalid with this text.
  Status again = w->Close();
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "invalid argument");
  // fd_ is -1, so CheckFile goes straight to Open, which appends.
  Put(*w, "b\n");  // reopens
  EXPECT_EQ(ReadFile(path_), "a\nb\n");
}

TEST_F(LogfileTest, OpenErrors) {
  auto w = New(dir_ + "/missing/x.log", {}, clock_);
  ASSERT_FALSE(w.ok());
  // ENOENT maps to kNotFound, and strerror's first letter is lowered.
  EXPECT_EQ(w.status().message(), "open " + dir_ + "/missing/x.log: no such file or directory");
  EXPECT_TRUE(w.status().is(ErrorKind::kNotFound));

  // A write that cannot reopen reports the error and writes nothing; the
  // next write tries again.
  auto ok = Open({});
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);  // the path is now a directory
  // The path's inode differs, so the writer closes and fails to open a directory for writing; the
  // error comes back before any byte is written and fd_ stays -1.
  auto n = ok->Write("lost\n");
  EXPECT_FALSE(n.ok());
  ASSERT_EQ(rmdir(path_.c_str()), 0);
  Put(*ok, "kept\n");
  EXPECT_EQ(ReadFile(path_), "kept\n");
}

// Standard error and output follow the live file, across rotations too.
// Runs in a child process: the capture rewires the process's descriptors.
TEST_F(LogfileTest, CapturesStandardErrorAndOutput) {
  // MaxSize 20: "record\n" and the stderr line make 17 bytes, and 17 + 12 > 20 rotates; the reopen
  // repeats dup2, so the later writes to both descriptors reach the new file.
  EXPECT_EXIT(
      {
        auto w = New(path_, {.MaxSize = 20, .CaptureStderr = true, .CaptureStdout = true},
                     clock_);
        if (!w.ok()) _exit(3);
        (void)(*w)->Write("record\n");
        (void)!write(2, "to-stderr\n", 10);
        (void)(*w)->Write("rotates-now\n");
        (void)!write(2, "after-err\n", 10);
        (void)!write(1, "after-out\n", 10);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFile(Backup(kStamp)), "record\nto-stderr\n");
  EXPECT_EQ(ReadFile(path_), "rotates-now\nafter-err\nafter-out\n");
}

}  // namespace
}  // namespace tw::logfile
