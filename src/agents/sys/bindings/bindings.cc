/*
 * Parses and compares binding specs of the form "addr,addr" or "container@(addr,addr)". It reads a
 * process's container name and listening addresses from a /proc tree, and finds the single process
 * whose bindings cover a wanted spec so the caller can join its network namespace. While host_ns_
 * is zero, as EnableNamespaces leaves it on an old or unreadable kernel release, BindingsOf yields
 * nothing and FindProcess can match nothing.
 */
#include "agents/sys/bindings/bindings.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agents/sys/netns/netns.h"
#include "agents/sys/ps/procfs.h"
#include "agents/sys/ps/sockets.h"
#include "core/version/version.h"
#include "log/log.h"
#include "xnet/addr.h"

namespace tw::bindings {
namespace {

// Converts each item of `list`; nothing when one is not an address.
std::optional<std::vector<std::string>> Addresses(std::string_view list, bool resolve) {
  std::vector<std::string> out;
  for (;;) {
    // For the last item find gives npos and substr takes the rest. An empty item, as in "a,,b" or
    // after a trailing comma, is still passed to the converter.
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (resolve) {
      std::vector<std::string> found = xnet::GetOrResolveBindStr(item);
      if (found.empty()) return std::nullopt;
      out.insert(out.end(), found.begin(), found.end());
    } else {
      std::string bind = xnet::GetBindStr(item);
      if (bind.empty()) return std::nullopt;
      out.push_back(std::move(bind));
    }
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  // Only resolved lists are sorted, so resolved specs compare equal whatever order the names came
  // in; unresolved lists keep their written order.
  if (resolve) std::sort(out.begin(), out.end());
  return out;
}

// The numeric entries of the /proc root above 1.
std::vector<pid_t> Processes(const std::string& root) {
  std::vector<pid_t> out;
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) {
    log::Warn("Error opening ", root, ": ", std::strerror(errno));
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // At most nine digits fit in a pid_t, so stol cannot overflow; names such as "self" are
    // skipped.
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const long pid = std::stol(std::string(name));
    if (pid > 1) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  // Sorted so that FindProcess reports its matches in pid order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string Bindings::String() const {
  std::string list = fmt::format("{}", fmt::join(bind, ","));
  // For example, container "db" with a:1 and b:2 gives "db@(a:1,b:2)"; with no container it gives
  // just "a:1,b:2".
  if (container.empty()) return list;
  return container + "@(" + list + ")";
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  Bindings out;
  std::string_view list = text;
  // Any '@' demands the form name@(list) with exactly one "@(", a non-empty name and a closing ')'
  // with something inside. For example, "db@()" fails because rest is just ")".
  if (text.find('@') != std::string_view::npos) {
    const std::size_t at = text.find("@(");
    if (at == std::string_view::npos || text.find("@(", at + 2) != std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view name = text.substr(0, at), rest = text.substr(at + 2);
    if (name.empty() || rest.size() < 2 || rest.back() != ')') return std::nullopt;
    out.container = std::string(name);
    list = rest.substr(0, rest.size() - 1);
  }
  std::optional<std::vector<std::string>> addrs = Addresses(list, resolve);
  if (!addrs || addrs->empty()) return std::nullopt;
  out.bind = std::move(*addrs);
  return out;
}

bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  // Two absent values are equal; an absent value never equals a present one.
  if (!a || !b) return !a && !b;
  return a->String() == b->String();
}

bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  if (!a || !b) return !a && !b;
  // Containment needs the same container and every address of b present in a. Order and extra
  // addresses in a do not matter.
  if (a->container != b->container) return false;
  return std::all_of(b->bind.begin(), b->bind.end(), [&](const std::string& addr) {
    return std::find(a->bind.begin(), a->bind.end(), addr) != a->bind.end();
  });
}

void Host::EnableNamespaces() {
  // Reset first, so any early return leaves namespace lookup disabled.
  host_ns_ = 0;
  Result<std::string> release = ps::ReadWholeFile(root_ + "/sys/kernel/osrelease");
  if (!release.ok()) return;
  std::string_view first(*release);
  first = first.substr(0, first.find('\n'));
  Result<version::Version> v = version::NewGeneric(first);
  // Network namespaces that a thread can join arrived with Linux 3.0.
  if (!v.ok() || version::Compare(*v, {3, 0, 0}) < 0) return;
  // Process 1 may be out of reach (a hardened /proc, or an init with more
  // privileges than the agent); the agent itself starts in the host's
  // namespace then.
  host_ns_ = ps::NetNamespaceID(root_, 1).value_or(ps::NetNamespaceID(root_, "self").value_or(0));
}

std::optional<Bindings> Host::BindingsOf(pid_t pid, bool quiet) const {
  if (host_ns_ == 0) return std::nullopt;
  std::optional<std::uint64_t> ns = ps::NetNamespaceID(root_, pid);
  // A process in the host namespace has no container bindings; only processes in another namespace
  // are reported.
  if (!ns || *ns == host_ns_) return std::nullopt;
  Result<std::string> name = ps::ContainerName(root_, pid);
  if (!name.ok()) {
    if (!quiet) log::Warn("Cannot retrieve container name: ", name.status().message());
    return std::nullopt;
  }
  Bindings out;
  out.container = std::move(*name);
  for (std::string& addr : ps::ListeningAddresses(root_, pid)) {
    if (!quiet) log::Debugf("pid {} inode {}(!={}) binding {}", pid, *ns, host_ns_, addr);
    out.bind.push_back(std::move(addr));
  }
  // A containerised process that has no listening addresses yields nothing, so it cannot match.
  if (out.bind.empty()) return std::nullopt;
  return out;
}

Result<pid_t> Host::FindProcess(const Bindings& want) const {
  std::vector<pid_t> found;
  for (pid_t pid : Processes(root_)) {
    // Quiet, so the scan over every process logs no per-process warnings.
    if (Contains(BindingsOf(pid, true), want)) found.push_back(pid);
  }
  if (found.size() == 1) return found.front();
  if (found.empty()) {
    log::Warn("SetupNetNamespace cannot match bindings ", want.String());
    return Status::Error("no process matches " + want.String(), ErrorKind::kNotFound);
  }
  // Several matches are refused with the sorted pid list in the message, for example "2 processes
  // match db@(a:1): [12 40]".
  const std::string pids = fmt::format("[{}]", fmt::join(found, " "));
  log::Warnf("Bindings {} match {}>1 PIDs: {}", want.String(), found.size(), pids);
  return Status::Error(fmt::format("{} processes match {}: {}", found.size(), want.String(), pids),
                       ErrorKind::kInvalid);
}

Host& DefaultHost() {
  // Written once as the process starts, read by the start-up step.
  static Host* host = new Host("/proc");
  return *host;
}

void EnableNamespaces() { DefaultHost().EnableNamespaces(); }

Status SetupNetNamespace(const Bindings& b, const Host& host, const Joiner& join) {
  // No container means the host namespace: success comes only when no namespace has been joined
  // yet, and leaving a joined one is refused.
  if (b.container.empty()) {
    const pid_t joined = netns::JoinedProcess();
    if (joined == 0) return Status::Ok();
    log::Warn("Cannot change non-default namespace ", joined, " to ", 0);
    return Status::Error("a namespace is already joined", ErrorKind::kInvalid);
  }
  Result<pid_t> pid = host.FindProcess(b);
  if (!pid.ok()) return pid.status();
  // A non-empty Joiner is used instead of netns::JoinNetNamespace.
  if (join) return join(*pid);
  return netns::JoinNetNamespace(*pid, true);
}

}  // namespace tw::bindings
