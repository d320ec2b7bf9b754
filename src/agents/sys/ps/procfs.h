// Reading the process information files of the host (/proc): a process's
// network namespace, its container and the TCP addresses it listens on.
//
// Every function takes the /proc root as a parameter, so that tests run
// over captured trees; the agent passes "/proc". A process may exit while
// it is being read: every missing or unreadable file is an error or an
// empty answer, never a crash.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace tw::ps {

// The identity of the network namespace of `pid`: the inode number of
// <root>/<pid>/ns/net, which must exist and be a symbolic link. Its target
// ("net:[4026531840]") carries the number; a link with any other target is
// followed and the inode of what it names is taken.
std::optional<std::uint64_t> NetNamespaceID(const std::string& root, pid_t pid);
// The same for an entry that is no process id ("self").
std::optional<std::uint64_t> NetNamespaceID(const std::string& root, std::string_view entry);

// The whole content of a file, or the reason it cannot be read.
Result<std::string> ReadWholeFile(const std::string& path);

// The target of a symbolic link, cut at its first zero byte; nothing when
// it is not a link or cannot be read.
std::optional<std::string> ReadLink(const std::string& path);

// The container `pid` runs in: "HN=<12 hex digits>" from a 12-digit
// hexadecimal HOSTNAME in its environment or from a docker devices cgroup,
// "LX=<name>" from an lxc devices cgroup. The error joins the reason each
// check failed with "; ".
Result<std::string> ContainerName(const std::string& root, pid_t pid);

// The same decision over the contents of /proc/PID/environ and
// /proc/PID/cgroup (nothing: the file could not be read). `host_name` is
// the host's own name, which an lxc container name must not be.
Result<std::string> ContainerNameFrom(const std::optional<std::string>& environ,
                                      const std::optional<std::string>& cgroup,
                                      std::string_view host_name);

// The host's own name, trimmed and in lower case.
std::string HostName();

}  // namespace tw::ps
