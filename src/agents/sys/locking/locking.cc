#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "log/log.h"

namespace tw::locking {

namespace {
int g_lock_fd = -1;  // held open until exit: the lock lasts as long as the file
std::mutex g_lock_mu;
}  // namespace

Status LockFileNoBlock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return Status::Error(std::strerror(errno), ErrorKind::kIO);
  }
  return Status::Ok();
}

namespace {

// Creates dir and its missing parents with mode 0755. A directory that already exists is left
// exactly as it is: the lock directory may be a shared system one (/var/lock, /tmp) whose
// sticky bit and write permissions other programs rely on.
std::error_code MakeLockDirectories(const std::filesystem::path& dir) {
  std::filesystem::path sofar;
  for (const auto& part : dir) {
    sofar /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(sofar.c_str(), 0755) == 0) {
      // Only a directory this call made gets its mode fixed (the umask may have narrowed it).
      int dfd = ::open(sofar.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dfd >= 0) {
        ::fchmod(dfd, 0755);
        ::close(dfd);
      }
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(sofar.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::error_code(err == EEXIST ? ENOTDIR : err, std::generic_category());
  }
  return {};
}

}  // namespace

Status LockProcess(const std::string& dir, const std::string& name) {
  if (std::error_code ec = MakeLockDirectories(dir)) {
    log::Fatalf("error creating locking directory ({}): {}", dir, ec.message());
  }

  const std::string path = (std::filesystem::path(dir) / name).string();
  // O_NOFOLLOW: in a world-writable lock directory another user could plant a symbolic link
  // named like the lock file and have the agent create or lock a file of their choosing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      return Status::Error("open " + path + ": lock file is a symbolic link, refusing to follow it",
                           ErrorKind::kIO);
    }
    return Status::Error("open " + path + ": " + std::strerror(err), ErrorKind::kIO);
  }
  {
    std::lock_guard<std::mutex> lk(g_lock_mu);
    if (g_lock_fd >= 0) ::close(g_lock_fd);
    g_lock_fd = fd;
  }
  return LockFileNoBlock(fd);
}

bool IsSupervisorChild() {
  static const bool kAnswer = [] {
    const char* v = std::getenv("__TW_SUPERVISOR");
    bool yes = v != nullptr && *v != '\0';
    log::Debugf("IsSupervisorChild {}", yes);
    return yes;
  }();
  return kAnswer;
}

}  // namespace tw::locking
