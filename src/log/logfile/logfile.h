// A log file that rotates itself by size into time-stamped backups.
//
// Every Write first checks the path: when somebody else moved or removed the
// live file, the writer reopens (creates) it; when the record would take the
// file past MaxSize, the live file is renamed to a backup
//   <name>.YYYYMMDD.HHMM        first backup of that minute (local time)
//   <name>.YYYYMMDD.HHMM.<n>    the n-th further backup of the same minute
// and a fresh live file is started, so a record never straddles two files.
// Backups beyond MaxBackups are deleted, oldest first. Files beside the log
// whose suffix is not a backup stamp are never counted or touched.
//
// Not safe for concurrent use: the process log calls it under its own lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/sync/clock.h"

namespace tw::logfile {

struct Options {
  // Size limit of the live file in bytes; 0 or less never rotates.
  int64_t MaxSize = 0;
  // Number of backups to keep; 0 or less keeps them all.
  int MaxBackups = 0;
  // Point the process's standard error (descriptor 2) at the live file,
  // again after every reopen, so crash output lands in the log too.
  bool CaptureStderr = false;
  // The same for standard output (descriptor 1).
  bool CaptureStdout = false;
};

// One backup's stamp ("YYYYMMDD.HHMM") and same-minute index (0 = none).
struct BackupInfo {
  std::string ts;
  int64_t index = 0;
  bool operator==(const BackupInfo&) const = default;
};

// The backups of `fileName` found on disk, newest first.
std::vector<BackupInfo> ListBackups(const std::string& file_name);

// The file name of a backup of `fileName`.
std::string BackupName(const std::string& file_name, const BackupInfo& b);

class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes `data` whole, after the reopen and rotation checks. Returns the
  // number of bytes written; on an error of the open or status check nothing
  // is written and the next call tries again.
  Result<size_t> Write(std::string_view data);

  // Closes the live file; the next Write reopens it. Without an open file
  // returns the error "invalid argument".
  Status Close();

  const std::string& FileName() const { return file_name_; }

 private:
  friend Result<std::unique_ptr<Writer>> New(std::string file_name, Options opts,
                                             sync::Clock& clock);
  Writer(std::string file_name, Options opts, sync::Clock& clock);

  Status CheckFile(size_t n);
  Status Open();
  void CloseFile();
  void Rotate(sync::TimePoint now);

  std::string file_name_;
  Options opts_;
  sync::Clock* clock_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  // The newest backup, unknown until the first rotation looks at the disk.
  std::optional<BackupInfo> last_backup_;
};

// Opens (creating, appending) `fileName` at once; returns the error of that
// open. `clock` supplies the time of rotations.
Result<std::unique_ptr<Writer>> New(std::string file_name, Options opts,
                                    sync::Clock& clock = sync::Clock::Real());

}  // namespace tw::logfile
