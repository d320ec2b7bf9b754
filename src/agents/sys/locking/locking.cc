#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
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

Status LockProcess(const std::string& dir, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) {
    std::filesystem::permissions(dir, std::filesystem::perms(0755),
                                 std::filesystem::perm_options::replace, ec);
    ec.clear();  // an existing directory with other permissions is fine
  }
  if (ec) log::Fatalf("error creating locking directory ({}): {}", dir, ec.message());

  const std::string path = (std::filesystem::path(dir) / name).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno), ErrorKind::kIO);
  {
    std::lock_guard<std::mutex> lk(g_lock_mu);
    if (g_lock_fd >= 0) ::close(g_lock_fd);
    g_lock_fd = fd;
  }
  return LockFileNoBlock(fd);
}

bool IsSupervisorChild() {
  static const bool answer = [] {
    const char* v = std::getenv("__TW_SUPERVISOR");
    bool yes = v != nullptr && *v != '\0';
    log::Debugf("IsSupervisorChild {}", yes);
    return yes;
  }();
  return answer;
}

}  // namespace tw::locking
