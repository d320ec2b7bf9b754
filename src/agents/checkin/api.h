// What check-in needs from the service's API client. The agent connects the
// real client here; tests pass a recording fake.
#pragma once

#include <cstdint>
#include <string>

#include "api-client/records.h"
#include "api-client/reply.h"
#include "core/errors/errors.h"

namespace tw::checkin {

class Api {
 public:
  virtual ~Api() = default;
  // POST /hosts/<host_id>/agents/<agent>/checkin with `status` as body. An
  // error for a failed request or a status above 299 (a read-only client
  // answers 200 without sending anything).
  virtual apiclient::Reply CheckIn(std::uint64_t host_id, const std::string& agent,
                                 const apiclient::AgentStatus& status) = 0;
  // POST /events with `event` as body (the client fills an empty Group).
  virtual Status CreateEvent(const apiclient::Event& event) = 0;
};

}  // namespace tw::checkin
