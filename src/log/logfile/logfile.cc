#include "log/logfile/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>

namespace tw::logfile {

namespace {

// "open /var/log/x.log: permission denied": the operation, the path and the
// system's text in lower case, as the agent's other error texts read.
Status ErrnoStatus(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  std::string message;
  message.append(op).append(" ").append(path).append(": ").append(text);
  return Status::Error(std::move(message), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO);
}

std::string Stamp(sync::TimePoint now) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d.%H%M", &tm);
  return std::string(buf, n);
}

// The directory to list and the base name that backups start with.
std::pair<std::string, std::string> SplitPath(const std::string& file_name) {
  std::size_t slash = file_name.rfind('/');
  if (slash == std::string::npos) return {".", file_name};
  return {slash == 0 ? "/" : file_name.substr(0, slash), file_name.substr(slash + 1)};
}

}  // namespace

std::string BackupName(const std::string& file_name, const BackupInfo& b) {
  std::string name = file_name + "." + b.ts;
  if (b.index != 0) name += "." + std::to_string(b.index);
  return name;
}

// Every directory entry named <base>.<stamp>[.<index>] counts; the stamp
// pattern alone decides, so the base name itself is never read as a
// wildcard pattern (a log directory may contain '[' or '*').
std::vector<BackupInfo> ListBackups(const std::string& file_name) {
  static const RE2 kBackup(R"(^\d{8}\.\d{4}(?:\.\d+)?$)");
  std::vector<BackupInfo> out;
  auto [dir, base] = SplitPath(file_name);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  const std::string prefix = base + ".";
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    if (!RE2::FullMatch(rest, kBackup)) continue;
    BackupInfo b;
    b.ts = std::string(rest.substr(0, 13));
    if (rest.size() > 13) {
      std::string_view idx = rest.substr(14);
      auto [ptr, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), b.index);
      if (ec != std::errc() || ptr != idx.data() + idx.size()) continue;  // too large
    }
    out.push_back(std::move(b));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

Writer::Writer(std::string file_name, Options opts, sync::Clock& clock)
    : file_name_(std::move(file_name)), opts_(opts), clock_(&clock) {}

Writer::~Writer() { CloseFile(); }

Result<std::unique_ptr<Writer>> New(std::string file_name, Options opts, sync::Clock& clock) {
  std::unique_ptr<Writer> w(new Writer(std::move(file_name), opts, clock));
  if (Status s = w->Open(); !s.ok()) return s;
  return w;
}

Result<size_t> Writer::Write(std::string_view data) {
  if (Status s = CheckFile(data.size()); !s.ok()) return s;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("write", file_name_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Status Writer::Close() {
  if (fd_ < 0) return Status::Error("invalid argument", ErrorKind::kInvalid);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return ErrnoStatus("close", file_name_, errno);
  return Status::Ok();
}

void Writer::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status Writer::CheckFile(size_t n) {
  if (fd_ >= 0) {
    struct stat st{};
    if (::stat(file_name_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      // Moved or removed by somebody else (an outside log rotator): start a
      // new live file and leave theirs alone.
      CloseFile();
    } else if (opts_.MaxSize > 0 && st.st_size > 0 &&
               st.st_size + static_cast<int64_t>(n) > opts_.MaxSize) {
      // An empty file is never rotated: a record larger than MaxSize goes
      // whole into a fresh file instead of leaving an empty backup behind
      // (which would push a real backup out).
      CloseFile();
      Rotate(clock_->Now());
    }
  }
  if (fd_ < 0) return Open();
  return Status::Ok();
}

Status Writer::Open() {
  int fd = ::open(file_name_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return ErrnoStatus("open", file_name_, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoStatus("stat", file_name_, err);
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // Repeated on every open, so standard error and output follow the live
  // file across rotations. A failed duplication only loses the capture.
  if (opts_.CaptureStderr) (void)::dup2(fd, 2);
  if (opts_.CaptureStdout) (void)::dup2(fd, 1);
  return Status::Ok();
}

void Writer::Rotate(sync::TimePoint now) {
  std::optional<std::vector<BackupInfo>> backups;
  if (opts_.MaxBackups >= 1) {
    backups = ListBackups(file_name_);
    const size_t keep = static_cast<size_t>(opts_.MaxBackups) - 1;
    if (backups->size() > keep) {
      for (size_t i = keep; i < backups->size(); ++i) {
        (void)::unlink(BackupName(file_name_, (*backups)[i]).c_str());
      }
      backups->resize(keep);
    }
  }
  const std::string stamp = Stamp(now);
  if (!last_backup_) {
    if (!backups) backups = ListBackups(file_name_);
    last_backup_ = backups->empty() ? BackupInfo{} : backups->front();
  }
  if (last_backup_->ts == stamp) {
    ++last_backup_->index;
  } else {
    last_backup_->ts = stamp;
    last_backup_->index = 0;
  }
  // A failed rename leaves the file in place; the next open appends to it.
  (void)::rename(file_name_.c_str(), BackupName(file_name_, *last_backup_).c_str());
}

}  // namespace tw::logfile
