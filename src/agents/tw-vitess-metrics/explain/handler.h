// Sample handling with execution plans: every sample on its way to
// delivery passes here, and those worth it get the plan vtexplain gives.
// Planning never holds up the flow: one worker plans behind a queue of 5,
// and a sample that finds the queue full goes on without a plan.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "agents/features/features.h"
#include "agents/metricagent/samples.h"
#include "agents/tw-vitess-metrics/explain/explain.h"
#include "core/errors/errors.h"
#include "core/sync/chan.h"
#include "core/sync/clock.h"

namespace tw::vitessexplain {

inline constexpr char kHandleSamplesTaskName[] = "handleSamples";
inline constexpr std::size_t kExplainQueueSize = 5;
inline constexpr std::uint64_t kFailedPlansSlots = 2000;

struct HandlerConfig {
  // The one-time set-up, run by the worker before its first sample (for
  // the agent: initExplain on the endpoint client and variables page).
  std::function<Result<ExplainSetup>()> init;
  // Size of the sets of families found fit and unfit (--max-sample-slots).
  std::uint64_t max_sample_slots = 0;
  // The failed-plans times come from here.
  sync::Clock* clock = &sync::Clock::Real();
  std::chrono::milliseconds limit = kProgramTimeLimit;
  // "Explain Query Samples" (may be null): Ok once a plan was made.
  std::shared_ptr<features::Feature> feature;
};

using ExplainQueue = sync::Chan<std::shared_ptr<apiclient::QuerySample>>;

// Reads `in` until it is closed and drained, handing every sample to `out`
// (waiting while `out` is full), directly or through the explain worker.
// Returns once the worker has passed on its last sample (those still queued
// when `in` ends go on without plans); never closes `out`.
void handleSamples(const HandlerConfig& config, metricagent::QuerySampleQueue& in,
                   metricagent::QuerySampleQueue& out);

// Whether a sample may be planned at all, before its family is judged: a
// plain database name (backquotes already removed) and a whole text.
bool IsCandidate(const apiclient::QuerySample& s);

// The worker: runs the set-up, then plans each sample of `queue` (while the
// set-up holds) and passes it on to `out`, except samples whose plan output
// cannot be read, which are dropped. Once `stopping` (may be null) is set,
// samples go on without plans. Returns when `queue` is closed and drained.
void explainSamples(const HandlerConfig& config, ExplainQueue& queue,
                    metricagent::QuerySampleQueue& out,
                    const std::atomic<bool>* stopping = nullptr);

}  // namespace tw::vitessexplain
