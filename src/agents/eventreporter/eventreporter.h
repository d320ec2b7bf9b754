// The event reporter: a task that sends the events other tasks hand over
// through a queue, throttling the "common" types that can repeat often.
//
// An event of a common type waits for the next tick and is sent only when
// more than the resend period has passed since the last one of its type was
// sent; later arrivals before that tick replace it, and a pending event that
// is not sent at its tick is dropped. Any other event is sent at once.
// Failed sends are logged and not retried.
#pragma once

#include <string>
#include <string_view>

#include "api-client/records.h"
#include "core/errors/errors.h"
#include "core/polytick/polytick.h"
#include "core/sync/chan.h"
#include "core/sync/clock.h"
#include "core/sync/signal.h"

namespace tw::eventreporter {

// The one common type the agent registers: a failing database connection is
// reported on every attempt.
inline constexpr std::string_view kDatabaseConnectionError = "Database Connection Error";

// What the task needs of the API client: the event creation call
// (POST /events). The client may fill in members of `event` (an empty group
// becomes "system").
class EventClient {
 public:
  virtual ~EventClient() = default;
  virtual Status Create(apiclient::Event& event) = 0;
};

// Registers `type` as common (throttled). Process-wide; call it only before
// any ReportEvents task starts. Registering a type twice is harmless.
void AddCommonType(std::string type);
bool IsCommonType(std::string_view type);

// Sends `event` once. Logs "created event <uuid>/<start> (<type>)" on
// success, the error at WARN on failure; returns whether it was sent.
bool SendEventToAPI(EventClient& client, apiclient::Event& event);

// The task. Reads `events` until it is closed, then ticks only; returns when
// `ticks` closes, after sending every pending common event regardless of the
// period. `done`, when given, is raised when the task returns. The client
// and the queues must outlive the task.
void ReportEvents(EventClient& client, sync::Chan<apiclient::Event>& events,
                  sync::Chan<polytick::Tick>& ticks, sync::Duration resend_period,
                  sync::Signal* done = nullptr);

}  // namespace tw::eventreporter
