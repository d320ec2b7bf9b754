// The network namespace the agent joined at start-up, and how requests to
// the watched endpoint open their sockets inside it.
//
// When the watched process runs in a container with a network namespace of
// its own, the agent joins that namespace once at start-up. Namespaces are
// per thread on Linux and a thread passes its namespace on to every thread
// it starts, so joining on an ordinary task would carry the container's
// network into every task started after it (the API client, the aggregator
// sender). Instead one thread of its own, the namespace thread, joins; it
// does nothing else but open sockets for the endpoint requests. A socket
// stays in the namespace it was made in, so a request on any task that
// connects through such a socket reaches the container's addresses, while
// that task itself never changes namespace.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "core/errors/errors.h"
#include "core/sync/clock.h"

namespace tw::netns {

// socket(2)'s arguments; returns the descriptor, or -1 with errno set.
using SocketOpener = std::function<int(int family, int type, int protocol)>;

// The opener endpoint requests use: empty while no namespace has been
// joined (sockets are then made as usual, in the agent's own namespace);
// afterwards one that makes each socket on the namespace thread.
SocketOpener EndpointSocketOpener();

// Moves the namespace thread (started by the first call) into the network
// namespace of process `pid`. The first success remembers `pid` as the
// joined process and starts a watchdog on `clock` that ends the agent
// (status 0) 10 seconds after that process has gone. Joining the same
// process again is fine; joining a different one after a success throws
// tw::Failure("setupNetNamespace: tried to join a 2nd namespace").
// Failures are logged at WARN and returned; with `logging`, a success is
// logged at INFO. No other thread of the agent changes namespace.
Status JoinNetNamespace(pid_t pid, bool logging, sync::Clock& clock = sync::Clock::Real());

// The process whose namespace was joined, or 0.
pid_t JoinedProcess();

// The watchdog: checks every 5 seconds that `ns_path` (the joined process's
// /proc/PID/ns/net) still exists; once it is gone, warns, waits 10 seconds
// and calls `exit(0)`. Returns only if `exit` does.
void WatchProcess(pid_t pid, const std::string& ns_path, sync::Clock& clock,
                  const std::function<void(int)>& exit);

}  // namespace tw::netns
