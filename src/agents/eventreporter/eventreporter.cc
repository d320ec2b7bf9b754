/*
 * Keeps a process-wide set of throttled event types and runs the reporting loop. ReportEvents
 * waits on both queues: an event of any other type is sent on arrival, while a common one is
 * parked in its type's report, replacing any pending one. Each tick sends a pending event only
 * when the tick is more than the resend period past that type's last sending, and clears it either
 * way. A closed tick queue flushes every pending event and ends the loop, and RaiseOnExit raises
 * done on every return.
 */
#include "agents/eventreporter/eventreporter.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/sync/select.h"
#include "log/log.h"

namespace tw::eventreporter {

namespace {

std::set<std::string, std::less<>>& CommonTypes() {
  // Heap-allocated and never freed, so it survives static destruction; reads take no lock, which
  // is why types must be added before any task starts.
  static auto* types = new std::set<std::string, std::less<>>();
  return *types;
}

struct EventReport {
  std::optional<apiclient::Event> event;  // pending, not yet sent
  polytick::Tick last_sent{};             // tick of the last sending
};

// Raises the done signal on every way out, exceptions included.
struct RaiseOnExit {
  sync::Signal* done;
  ~RaiseOnExit() {
    if (done != nullptr) done->Raise();
  }
};

}  // namespace

void AddCommonType(std::string type) { CommonTypes().insert(std::move(type)); }

bool IsCommonType(std::string_view type) { return CommonTypes().contains(type); }

bool SendEventToAPI(EventClient& client, apiclient::Event& event) {
  if (Status st = client.Create(event); !st.ok()) {
    log::Warnln("error sending event to API:", st);
    return false;
  }
  log::Printf("created event {}/{} ({})", event.UUID, event.Start, event.Type);
  return true;
}

void ReportEvents(EventClient& client, sync::Chan<apiclient::Event>& events,
                  sync::Chan<polytick::Tick>& ticks, sync::Duration resend_period,
                  sync::Signal* done) {
  RaiseOnExit raise{done};
  std::map<std::string, EventReport, std::less<>> reports;
  bool events_open = true;

  auto on_event = [&](std::optional<apiclient::Event> ev) {
    if (!ev) {
      events_open = false;
      return;
    }
    if (IsCommonType(ev->Type)) {
      reports[ev->Type].event = std::move(*ev);
    } else {
      SendEventToAPI(client, *ev);
    }
  };

  for (;;) {
    std::optional<polytick::Tick> tick;
    bool ticked = false;
    sync::Select sel;
    if (events_open) sel.Recv<apiclient::Event>(events, on_event);
    sel.Recv<polytick::Tick>(ticks, [&](std::optional<polytick::Tick> t) {
      ticked = true;
      tick = t;
    });
    sel.Wait();
    if (!ticked) continue;

    const bool closing = !tick.has_value();
    for (auto& [type, report] : reports) {
      if (!report.event) continue;
      // The test is strict: with last_sent at minute 0 and a one-hour period, a tick at minute 60
      // drops the pending event and one at minute 61 sends it.
      if (closing || *tick - report.last_sent > resend_period) {
        SendEventToAPI(client, *report.event);
        if (!closing) report.last_sent = *tick;
      }
      report.event.reset();
    }
    if (closing) return;
  }
}

}  // namespace tw::eventreporter
