// Stop signals as messages.
//
// SIGHUP, SIGINT and SIGTERM are blocked in every thread (BlockStandardSignals
// runs first thing in main, so every task inherits the mask) and received by
// one task with sigwait; they reach the handler through a one-slot queue that
// SelfInterrupt can also feed.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tw::signals {

// Blocks the standard stop signals in the calling thread; call from main
// before any task starts.
void BlockStandardSignals();

// Installs the signal queue (capacity 1) and calls `handler` for every
// signal received, on a task of its own. A second call throws tw::Failure
// "HandleStandardSignals called twice".
void HandleStandardSignals(std::function<void(int signal)> handler);

// Blocks further signals in the calling thread, so that WatchSignals can
// take them; call from main before any task starts.
void BlockSignals(const std::vector<int>& signals);

// Receives `signals` (blocked beforehand with BlockSignals) for the life of
// the process and calls `handler` with each, on a task of its own. Signals
// arriving while one is still waiting to be handled are dropped, as the
// queue between the two holds one.
void WatchSignals(const std::vector<int>& signals, std::function<void(int signal)> handler);

// Offers SIGINT to the signal queue without waiting; false when the handler
// is not installed or a signal is already queued.
bool SelfInterrupt();

// The signal's name as the exit line prints it ("terminated", "interrupt",
// "hangup", ...).
std::string SignalName(int signal);

}  // namespace tw::signals
