/*
 * Reads files under a /proc root to find a process's network namespace number and the container it
 * runs in. ReadWholeFile and ReadLink are the low-level readers. NetNamespaceID uses ReadLink on
 * <pid>/ns/net. ContainerName reads <pid>/environ and <pid>/cgroup and hands their contents to
 * ContainerNameFrom, which tries the environment's HOSTNAME first, then a docker devices cgroup
 * line, then an lxc one, and returns the first success. When all three fail, their reasons are
 * joined with "; ". The host's name is looked up once per process and reused by every later call.
 */
#include "agents/sys/ps/procfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tw::ps {
namespace {

// The cast to unsigned char is needed because isspace on a negative char value is undefined. Both
// ends are cut, and an all-space input becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True for an empty string as well, so callers check the length separately, as FromEnviron and
// FromDocker do.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Digits only, and not all of them zero: "12" and "012" pass, while "0", "000" and "" fail. This
// is the test for the cgroup hierarchy number.
bool IsPositiveInteger(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return s.find_first_not_of('0') != std::string_view::npos;
}

// Names that say "this machine" rather than a container.
bool IsLocalName(std::string_view name, std::string_view host_name) {
  // The empty name is in this list, so an lxc name that trims to nothing is refused here. An empty
  // host_name therefore refuses nothing more.
  static constexpr std::array<std::string_view, 12> kLocal = {
      "",
      "localhost",
      "localhost.localdomain",
      "127.0.0.1",
      "localhost6",
      "localhost6.localdomain6",
      "ip6-localhost",
      "ip6-loopback",
      "ip6-localnet",
      "ip6-mcastprefix",
      "ip6-allnodes",
      "ip6-allrouters"};
  return name == host_name || std::find(kLocal.begin(), kLocal.end(), name) != kLocal.end();
}

// environ holds NUL-separated "KEY=value" entries, and only the first entry starting with
// "HOSTNAME=" is looked at. Its trimmed value must be exactly 12 hex digits: " 0123456789AB "
// gives "HN=0123456789ab". Any other value is an error at once, and later entries are not
// examined.
Result<std::string> FromEnviron(const std::optional<std::string>& environ) {
  if (!environ) return Status::Error("environ not found", ErrorKind::kNotFound);
  std::string_view rest(*environ);
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    // The last entry may lack a trailing NUL; rest then becomes empty and the loop ends after that
    // entry.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (entry.rfind("HOSTNAME=", 0) != 0) continue;
    // 9 is the length of "HOSTNAME=".
    std::string_view value = Trim(entry.substr(9));
    if (value.size() != 12 || !IsHex(value)) {
      return Status::Error("invalid environ.HOSTNAME " + std::string(value), ErrorKind::kInvalid);
    }
    return "HN=" + Lower(value);
  }
  return Status::Error("environ.HOSTNAME not found ", ErrorKind::kNotFound);
}

// The rest of the cgroup line that holds ":devices:/<kind>/", checked the
// same way for both kinds of container: a positive hierarchy number before
// the marker and a newline after the rest.
Result<std::string_view> DevicesLine(std::string_view cgroup, std::string_view kind) {
  // Take kind "docker" and the line "12:devices:/docker/<id>\n". The marker is found at index 2,
  // the text from the line start to the marker is "12", and the result is "<id>". Only the first
  // occurrence of the marker is considered.
  const std::string marker = ":devices:/" + std::string(kind) + "/";
  std::size_t at = cgroup.find(marker);
  if (at == std::string_view::npos) {
    return Status::Error("/" + std::string(kind) + "/ not found", ErrorKind::kNotFound);
  }
  // Searching back from the marker for a newline finds the start of its line; if there is none,
  // the marker is on the first line.
  std::size_t start = cgroup.rfind('\n', at);
  start = start == std::string_view::npos ? 0 : start + 1;
  if (!IsPositiveInteger(cgroup.substr(start, at - start))) {
    return Status::Error(std::string(kind) + " parse LN", ErrorKind::kInvalid);
  }
  const std::size_t rest_at = at + marker.size();
  const std::size_t eol = cgroup.find('\n', rest_at);
  // A marker on a last line with no newline is an error rather than taking the rest of the text.
  if (eol == std::string_view::npos) {
    return Status::Error(std::string(kind) + " parse EOL", ErrorKind::kInvalid);
  }
  return cgroup.substr(rest_at, eol - rest_at);
}

// Hex is checked before length, so a short non-hex id reports "invalid hex". A 64-digit id in
// either case becomes "HN=" plus its first 12 digits in lower case, the same form the environment
// check gives.
Result<std::string> FromDocker(std::string_view cgroup) {
  Result<std::string_view> id = DevicesLine(cgroup, "docker");
  if (!id.ok()) return id.status();
  if (!IsHex(*id)) {
    return Status::Error("docker id invalid hex: " + std::string(*id), ErrorKind::kInvalid);
  }
  if (id->size() != 64) {
    return Status::Error("docker id expected len 64: " + std::string(*id), ErrorKind::kInvalid);
  }
  return "HN=" + Lower(id->substr(0, 12));
}

Result<std::string> FromLxc(std::string_view cgroup, std::string_view host_name) {
  Result<std::string_view> rest = DevicesLine(cgroup, "lxc");
  if (!rest.ok()) return rest.status();
  // The slash search starts at index 1, so a rest that begins with '/' (an empty name) splits at
  // the next slash instead. "/system.slice/a" splits at 13, leaving "/a", which then fails the
  // suffix check. A rest of one character or less has no split.
  const std::size_t slash = rest->size() > 1 ? rest->find('/', 1) : std::string_view::npos;
  if (slash == std::string_view::npos) {
    return Status::Error("lxc parse no '/' suffix: " + std::string(*rest), ErrorKind::kInvalid);
  }
  // Only a suffix beginning "/system.slice/" is accepted; "vt1/init.scope" fails here.
  if (rest->substr(slash).rfind("/system.slice/", 0) != 0) {
    return Status::Error("lxc invalid suffix: " + std::string(*rest), ErrorKind::kInvalid);
  }
  // The name is checked after trimming, so " vt1 " gives "LX=vt1". It is compared with the host
  // name exactly as written, without folding case.
  std::string_view name = Trim(rest->substr(0, slash));
  if (name.find_first_of("@=:,") != std::string_view::npos || IsLocalName(name, host_name)) {
    return Status::Error("lxc invalid id: " + std::string(name) + " suffix: " + std::string(*rest),
                         ErrorKind::kInvalid);
  }
  return "LX=" + std::string(name);
}

std::string ProcPath(const std::string& root, pid_t pid, std::string_view rest) {
  return root + "/" + std::to_string(pid) + "/" + std::string(rest);
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  auto failed = [](int err) { return Status::Error(std::strerror(err), ErrorKind::kIO); };
  // O_CLOEXEC keeps the descriptor from passing into a program started by exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried. Any other failure closes the descriptor and returns
    // strerror's text, with errno saved first so close cannot change it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A process that exits while its table is read: what it had is gone.
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    // The file is read until a zero-length read rather than trusting any reported size.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> ReadLink(const std::string& path) {
  // Link targets in /proc report no size; grow the buffer until one fits.
  std::string buf(128, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // A result shorter than the buffer was not cut off. A full buffer may be truncated, so the
    // buffer doubles (128, 256, ...) and readlink runs again, giving up at 16 times PATH_MAX.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    if (buf.size() >= PATH_MAX * 16) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  // readlink adds no terminating zero; this cut only shortens a target that itself contains a zero
  // byte.
  if (std::size_t nul = buf.find('\0'); nul != std::string::npos) buf.resize(nul);
  return buf;
}

std::optional<std::uint64_t> NetNamespaceID(const std::string& root, pid_t pid) {
  return NetNamespaceID(root, std::to_string(pid));
}

std::optional<std::uint64_t> NetNamespaceID(const std::string& root, std::string_view entry) {
  const std::string path = root + "/" + std::string(entry) + "/ns/net";
  struct stat st {};
  // lstat is used rather than stat, so the entry itself must be a symbolic link; a regular file at
  // ns/net gives nothing.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  if (std::optional<std::string> target = ReadLink(path)) {
    std::string_view t(*target);
    // "net:[" is 5 characters and the closing bracket is one more, so a size over 6 leaves at
    // least one digit between them.
    if (t.size() > 6 && t.rfind("net:[", 0) == 0 && t.back() == ']') {
      t = t.substr(5, t.size() - 6);
      std::uint64_t v = 0;
      bool digits = true;
      for (char c : t) {
        // The bound (UINT64_MAX - 9) / 10 keeps v * 10 + 9 in range. A number that would pass it,
        // or any non-digit, makes the parse fail and falls through to stat.
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
          digits = false;
          break;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (digits) return v;
    }
  }
  // For any other target, stat follows the link and the inode of what it names is returned.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

Result<std::string> ContainerNameFrom(const std::optional<std::string>& environ,
                                      const std::optional<std::string>& cgroup,
                                      std::string_view host_name) {
  Result<std::string> env = FromEnviron(environ);
  if (env.ok()) return env;
  std::string reasons = env.status().message();
  // Both cgroup checks count as failed, so the message keeps one reason per check, as when the
  // file exists.
  if (!cgroup) return Status::Error(reasons + "; cgroup not found; cgroup not found");
  Result<std::string> docker = FromDocker(*cgroup);
  if (docker.ok()) return docker;
  Result<std::string> lxc = FromLxc(*cgroup, host_name);
  if (lxc.ok()) return lxc;
  return Status::Error(reasons + "; " + docker.status().message() + "; " + lxc.status().message());
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {0};
  // Passing one byte less than the zeroed buffer keeps a terminating zero even if the name is cut.
  // On failure the host name is empty.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return Lower(Trim(buf));
}

Result<std::string> ContainerName(const std::string& root, pid_t pid) {
  // This is a function-local static, so HostName runs only on the first call and its value is
  // shared by every later call.
  static const std::string kHostName = HostName();
  // Any read error becomes "nothing", which the decision reports as "environ not found" or "cgroup
  // not found".
  auto read = [&](std::string_view name) -> std::optional<std::string> {
    Result<std::string> text = ReadWholeFile(ProcPath(root, pid, name));
    if (!text.ok()) return std::nullopt;
    return std::move(*text);
  };
  return ContainerNameFrom(read("environ"), read("cgroup"), kHostName);
}

}  // namespace tw::ps
