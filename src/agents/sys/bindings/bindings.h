// Bindings of a watched process: the addresses it listens on and, when it
// runs in a container with a network namespace of its own, the container's
// name. Written "<name>@(<addr>,<addr>)", or just the address list.
//
// At start-up the agent finds the one process of the host that runs in
// another network namespace than the host, in the named container, and
// listens on the given addresses, and joins its namespace, so that the
// requests to the watched endpoint reach that container's addresses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace tw::bindings {

struct Bindings {
  // Canonical addresses with port ("a.b.c.d:port", "[v6]:port").
  std::vector<std::string> bind;
  // The container name ("HN=..." or "LX=..."); empty for none.
  std::string container;

  // The addresses joined by ","; with a container, "<name>@(<list>)".
  std::string String() const;
};

// Parses "<list>" or "<name>@(<list>)"; nothing when the text is not of
// that form (an empty name, no closing parenthesis, ...), when an item of
// the list is not an address, or when the list is empty. With `resolve`,
// host names are looked up (every address kept) and the list is sorted;
// without it only literal addresses are accepted.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

// Same text form.
bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

// Whether `a` covers `b`: both absent, or the same container and every
// address of `b` among those of `a` (in any order).
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

// The processes of one host, read from its /proc tree.
class Host {
 public:
  explicit Host(std::string proc_root = "/proc") : root_(std::move(proc_root)) {}

  // Turns namespace support on when the kernel release is 3.0.0 or later,
  // recording the host's network namespace: that of process 1, or the
  // agent's own when process 1's cannot be read. Any failure leaves it off.
  void EnableNamespaces();
  // The host's namespace identity; 0 when namespaces are not supported.
  std::uint64_t host_namespace() const { return host_ns_; }

  // The bindings of `pid` when it runs in a namespace other than the
  // host's and its container is known; nothing otherwise. `quiet` keeps the
  // per-process warnings and debug lines out of the log.
  std::optional<Bindings> BindingsOf(pid_t pid, bool quiet) const;

  // The one process (besides process 1) whose bindings contain `want`.
  // Logs at WARN and fails when there is none or more than one.
  Result<pid_t> FindProcess(const Bindings& want) const;

 private:
  std::string root_;
  std::uint64_t host_ns_ = 0;
};

// The host the agent runs on (/proc).
Host& DefaultHost();

// DefaultHost().EnableNamespaces(); run once as the process starts.
void EnableNamespaces();

// Joins the network namespace of a process; the agent's own joins through
// the endpoint thread (agents/sys/netns), with logging.
using Joiner = std::function<Status(pid_t)>;

// Without a container in `b`: succeeds exactly when no namespace has been
// joined. Otherwise finds the one process of `host` that `b` names and
// joins its namespace with `join`.
Status SetupNetNamespace(const Bindings& b, const Host& host = DefaultHost(),
                         const Joiner& join = {});

}  // namespace tw::bindings
