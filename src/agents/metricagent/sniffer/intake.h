// The intake of query samples from the sniffer: decodes the records one
// connection carries and offers each to the query-sample queue.
#pragma once

#include <atomic>
#include <functional>

#include "agents/metricagent/sniffer/stream.h"
#include "api-client/records.h"
#include "core/health/health.h"
#include "core/sync/chan.h"

namespace tw::sniffer {

inline constexpr char kCollectTaskName[] = "collectQuerySamples";

using SampleQueue = sync::Chan<apiclient::QuerySample>;
// Sees every record that passes the sampling gate, before it is queued.
using SampleCallback = std::function<void(const apiclient::QuerySample&)>;

struct IntakeOptions {
  // --disable-sampling: records are dropped unless the run-time sample text
  // flag is set.
  bool disable_sampling = false;
  const std::atomic<bool>* dyn_sample_text = nullptr;  // may be null: never set
  SampleCallback callback;                             // may be empty
  // Non-blocking: a full queue loses the record (the sniffer is never held
  // up); blocking: waits for room.
  bool blocking = false;
};

// Reads records from `conn` until it fails or ends, reporting through
// `health` (check-in "collectQuerySamples": Ok after each record handled,
// Error on a lost record or the end of the stream). Logs the end as the
// warning "error reading sample:" with the reason. A run of records lost to
// a full queue logs one warning at its start and, when the queue takes a
// record again, one line with how many were lost. Returns when reading
// fails; the records queued belong to the queue's reader.
void HandleSampleConn(ByteSource& conn, SampleQueue& queue, const IntakeOptions& options,
                      health::Reporter& health);

// HandleSampleConn under a fresh check-in state from `start`, which is
// reported as exited on every way out.
void CollectQuerySamples(ByteSource& conn, SampleQueue& queue, const IntakeOptions& options,
                         const health::Starter& start);

}  // namespace tw::sniffer
