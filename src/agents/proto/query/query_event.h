// The query event: one finished query execution as the agent sees it.
//
// Statistics, metrics, tag processing, the sampling task and the sample
// filter chain are written against these interfaces, so that other sources
// (a query log, a sniffer) can feed them. `Event` is the smaller view the
// filter chain needs; every `QueryEvent` is an `Event`.
//
// A record is built once by its decoder and never changed afterwards; once
// it is on a queue its consumers share it read-only (QueryEventPtr).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/digest/tags.h"
#include "core/sync/chan.h"
#include "core/sync/clock.h"

namespace tw::query {

using Tag = digest::Tag;

class Event {
 public:
  virtual ~Event() = default;
  virtual const std::string& Action() const = 0;
  virtual const std::string& Database() const = 0;
  virtual sync::Duration Duration() const = 0;
  // Error code; empty when the query succeeded.
  virtual const std::string& Error() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual const std::string& Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual const std::vector<Tag>& Tags() const = 0;
  virtual const std::string& Text() const = 0;
  virtual bool TextIsEmpty() const = 0;
  // When the execution ended.
  virtual sync::TimePoint Timestamp() const = 0;
  virtual const std::string& User() const = 0;
  virtual uint32_t Warnings() const = 0;
};

class QueryEvent : public Event {
 public:
  virtual uint64_t AffectedRows() const = 0;
  virtual const std::string& ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual const std::string& ConnectionId() const = 0;
  virtual const std::string& Digest() const = 0;
  // True when the sample text still holds unresolved placeholders.
  virtual bool DigestIsTruncated() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual sync::Duration LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual uint64_t SentRows() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual const std::string& TextEmptyReason() const = 0;
  virtual const std::string& Verb() const = 0;
};

using QueryEventPtr = std::shared_ptr<const QueryEvent>;

// The hand-off from a decoder (query log, sniffer) to the per-second
// splitter. Batches keep the cost of a thread wake-up off every query: the
// decoder flushes a batch when it is full and whenever its own input pauses.
// Order inside and across batches is the source's order; nothing is dropped.
using QueryEventBatch = std::vector<QueryEventPtr>;
using QueryEventQueue = sync::Chan<QueryEventBatch>;

}  // namespace tw::query
