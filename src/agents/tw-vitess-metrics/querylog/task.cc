#include "agents/tw-vitess-metrics/querylog/task.h"

#include <charconv>
#include <cstring>
#include <utility>

#include "agents/tw-vitess-metrics/vitess/connect.h"
#include "core/sync/task.h"
#include "log/log.h"

namespace tw::querylog {

void StartMonitoringQuerylog(MonitorTask task) {
  std::shared_ptr<vitess::vitessDB> db = task.connect ? task.connect() : nullptr;
  if (db == nullptr) return;

  // The clean-up cuts the stream by closing this client.
  sync::StartTask("closeQuerylogClient", [db, cancel = task.cancel] {
    cancel->Wait();
    db->Close();
  });

  auto lines = std::make_shared<LinesQueue>(kLinesQueueCapacity);
  auto events = std::make_shared<query::QueryEventQueue>(0);
  auto parsed = sync::StartTask("parseQuerylogLines", [lines, events, tablet = task.tablet,
                                                       report = task.layout_changed] {
    parseQuerylogLines(tablet, *lines, *events, report);
  });
  auto split = sync::StartTask(
      dbagent::kSplitterTaskName,
      [events, samples = task.samples, splitter = std::make_shared<dbagent::SplitterTask>(
                                           std::move(task.splitter))]() mutable {
        dbagent::RunSplitter(std::move(*splitter), *events, *samples);
      });

  Status st = fetchQuerylogLines(*db, *lines, task.timeout);
  log::Warnf("startMonitoringQuerylog failed: {}", st.message());
  lines->Close();
  if (task.interrupt) task.interrupt();
  parsed->Wait();
  split->Wait();
}

std::chrono::milliseconds StreamTimeoutFor(const char* knob) {
  if (knob == nullptr) return kStreamTimeout;
  const char* end = knob + std::strlen(knob);
  long long ms = 0;
  auto [ptr, ec] = std::from_chars(knob, end, ms);
  if (ec != std::errc() || ptr != end || ms < 1 || ms > kStreamTimeout.count()) {
    return kStreamTimeout;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace tw::querylog
