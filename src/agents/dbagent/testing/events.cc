/*
 * Makes test instants and events: At joins whole seconds and milliseconds, and TimedEvent returns
 * a new 1 ms event of family id ending at ts.
 */
#include "agents/dbagent/testing/events.h"

namespace tw::dbagent::testing {

sync::TimePoint At(int64_t unix_seconds, int64_t ms) {
  return sync::TimePoint(std::chrono::seconds(unix_seconds) + std::chrono::milliseconds(ms));
}

query::QueryEventPtr TimedEvent(uint64_t id, sync::TimePoint ts) {
  auto e = std::make_shared<TestEvent>();
  e->id = id;
  e->duration = std::chrono::milliseconds(1);
  e->ts = ts;
  return e;
}

}  // namespace tw::dbagent::testing
