// The network namespace the agent joined at start-up, and the hook every
// request to the watched endpoint runs first.
//
// When the watched process runs in a container with a network namespace of
// its own, the agent joins that namespace once at start-up; from then on,
// every thread that talks to the endpoint must be inside it. Namespaces are
// per thread on Linux, so each request joins on the thread it runs on.
#pragma once

#include <sys/types.h>

#include <functional>

#include "core/errors/errors.h"
#include "core/sync/clock.h"

namespace tw::netns {

// Undoes what SetDefaultNetNamespace did, when the request operation that
// called it returns.
using Unpin = std::function<void()>;

// Makes sure the calling thread is in the joined namespace. Without a joined
// namespace it changes nothing and returns an operation that does nothing.
// Otherwise it joins the namespace on this thread (without logging); the
// thread stays inside it after the returned operation runs (operating-system
// threads need no pinning, so that operation does nothing either).
[[nodiscard]] Unpin SetDefaultNetNamespace();

// Moves the calling thread into the network namespace of process `pid`.
// The first success remembers `pid` as the joined process and starts a
// watchdog that ends the agent (status 0) 10 seconds after that process has
// gone. Joining the same process again is fine; joining a different one
// after a success throws tw::Failure("setupNetNamespace: tried to join a 2nd
// namespace"). Failures are logged at WARN and returned.
Status JoinNetNamespace(pid_t pid, bool logging, sync::Clock& clock = sync::Clock::Real());

// The process whose namespace was joined, or 0.
pid_t JoinedProcess();

}  // namespace tw::netns
