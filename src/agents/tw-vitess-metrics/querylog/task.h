// The off-host query-log task: a connection of its own to the watched
// process, the reader, the parser and the per-second splitter with its
// statistics task. When the stream ends for good the agent shuts down, to
// be started again by its supervisor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "agents/dbagent/splitter.h"
#include "agents/tw-vitess-metrics/querylog/querylog.h"
#include "core/sync/chan.h"
#include "core/sync/signal.h"
#include "core/telemetry/telemetry.h"

namespace tw::querylog {

struct MonitorTask {
  bool tablet = false;
  // A second, independent connection to the endpoint; null when the
  // attempt gave up (shutdown).
  std::function<std::shared_ptr<vitess::vitessDB>()> connect;
  // Raised by the agent's clean-up: the client is closed, which cuts the
  // stream. Required.
  // Shared: the task that closes the client on it may outlive the call.
  std::shared_ptr<sync::Signal> cancel;
  sync::Chan<telemetry::Sample>* samples = nullptr;  // required
  dbagent::SplitterTask splitter;
  // Starts the agent's shutdown through the signal path.
  std::function<void()> interrupt;
  // Told the layout of the query lines whenever it changes (may be empty).
  LayoutReport layout_changed;
  std::chrono::milliseconds timeout = kStreamTimeout;
};

// Runs on the calling task until the stream has ended for good and the
// parser and splitter have drained; then logs "startMonitoringQuerylog
// failed: <error>" and calls `interrupt`. Returns at once when no
// connection comes about.
void StartMonitoringQuerylog(MonitorTask task);

// A test knob, never set in production: this environment variable, read
// once at start-up, shortens the stream's client time-out to the given
// whole number of milliseconds, so that an end-to-end test sees the stream
// reopened within seconds instead of ten minutes.
inline constexpr const char* kTestStreamTimeoutVariable = "TW_TEST_QUERYLOG_TIMEOUT_MS";

// The stream time-out for the knob's text (null when it is unset):
// kStreamTimeout unless the text is a number of milliseconds from 1 to
// kStreamTimeout's. Anything else leaves the production time-out.
std::chrono::milliseconds StreamTimeoutFor(const char* knob);

}  // namespace tw::querylog
