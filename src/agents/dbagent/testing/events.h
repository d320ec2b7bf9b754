// Query events for the tests of the statistics, the splitter, the sampling
// task and the filters: a plain event whose every accessor returns a public
// field, and the small makers the tests share. Never linked into the agent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agents/proto/query/query_event.h"

namespace tw::dbagent::testing {

struct TestEvent : query::QueryEvent {
  std::string action = "Execute", database, error, origin, text, user, app_name, conn_id, digest,
              empty_reason, verb = "select";
  sync::Duration duration{0}, lockTime{0};
  bool cursor_op = false, text_empty = false, bad_index = false, truncated = false,
       blacklisted = false, no_index = false, slow = false;
  uint64_t id = 1, affected = 0, examined = 0, sent = 0;
  std::vector<query::Tag> tags;
  sync::TimePoint ts{};
  uint32_t warnings = 0;

  const std::string& Action() const override { return action; }
  const std::string& Database() const override { return database; }
  sync::Duration Duration() const override { return duration; }
  const std::string& Error() const override { return error; }
  bool IsCursorOp() const override { return cursor_op; }
  const std::string& Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  const std::vector<query::Tag>& Tags() const override { return tags; }
  const std::string& Text() const override { return text; }
  bool TextIsEmpty() const override { return text_empty; }
  sync::TimePoint Timestamp() const override { return ts; }
  const std::string& User() const override { return user; }
  uint32_t Warnings() const override { return warnings; }
  uint64_t AffectedRows() const override { return affected; }
  const std::string& ApplicationName() const override { return app_name; }
  bool BadIndexFlag() const override { return bad_index; }
  const std::string& ConnectionId() const override { return conn_id; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  uint64_t ExaminedRows() const override { return examined; }
  bool IsBlacklisted() const override { return blacklisted; }
  sync::Duration LockTime() const override { return lockTime; }
  bool NoIndexFlag() const override { return no_index; }
  uint64_t SentRows() const override { return sent; }
  bool SlowQueryFlag() const override { return slow; }
  const std::string& TextEmptyReason() const override { return empty_reason; }
  const std::string& Verb() const override { return verb; }
};

// The instant `unixSeconds` + `ms` milliseconds.
sync::TimePoint At(int64_t unix_seconds, int64_t ms = 0);

// A counted 1 ms execution of family `id` that ended at `ts`.
query::QueryEventPtr TimedEvent(uint64_t id, sync::TimePoint ts);

}  // namespace tw::dbagent::testing
