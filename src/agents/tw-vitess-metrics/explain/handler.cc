/*
 * Two-stage pipeline for query samples. handleSamples trims backquotes from each sample's database
 * and passes fit candidates to a bounded explain queue with TrySend; every other sample goes
 * straight to out. A task running explainSamples drains the queue, plans each sample through a
 * Planner, attaches the wrapped plan and sends the sample on. When input ends, the stopping flag
 * is set before the queue is closed and the task is awaited, so samples still queued pass through
 * without plans before handleSamples returns; this wait is also what keeps the out reference
 * captured by the task valid.
 */
#include "agents/tw-vitess-metrics/explain/handler.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>

#include "core/sync/task.h"
#include "log/log.h"

namespace tw::vitessexplain {
namespace {

std::string TrimBackquotes(const std::string& s) {
  // Strips runs of backquotes from both ends: "``ks`" gives "ks", and a name made only of
  // backquotes gives "".
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == '`') ++b;
  while (e > b && s[e - 1] == '`') --e;
  return s.substr(b, e - b);
}

}  // namespace

bool IsCandidate(const apiclient::QuerySample& s) {
  // null_database still qualifies; backquotes, semicolons and spaces are refused because the
  // database name reaches the planner's failure key and the log lines.
  return !s.Database.empty() && s.Database != kUnknownDatabase &&
         s.Database.find_first_of("`; ") == std::string::npos && s.CanExplain();
}

void explainSamples(const HandlerConfig& config, ExplainQueue& queue,
                    metricagent::QuerySampleQueue& out, const std::atomic<bool>* stopping) {
  std::optional<Planner> planner;
  // Without init, or if set-up or the sketch fails, planner stays empty and every queued sample
  // passes through unplanned.
  auto setup = config.init ? config.init() : Result<ExplainSetup>(Status::Error("no set-up"));
  auto failed = sketch::LastSeen32::New(kFailedPlansSlots);
  if (!setup.ok()) {
    log::Warnf("vtexplain failed init: {}", setup.status().message());
  } else if (!failed.ok()) {
    log::Warnf("vtexplain failed init: {}", failed.status().message());
  } else {
    planner.emplace(std::move(*setup), std::move(*failed), *config.clock, config.limit);
  }

  while (auto item = queue.Recv()) {
    apiclient::QuerySample& s = **item;
    // Once the input has ended the agent is stopping: the samples still
    // queued go on at once, for up to five plans could outlast the time the
    // shutdown allows.
    const bool stop = stopping && stopping->load(std::memory_order_acquire);
    if (planner && !stop) {
      // A sample without text is planned as the empty string.
      auto plan = planner->explainQuery(s.Query, s.Text.value_or(std::string()), s.Database);
      if (!plan.ok()) {
        if (plan.status().message() == kBlacklisted) {
          log::Debugf("Rejected by blacklist {} / {}", s.Database, s.Query);
        } else {
          const std::string line = fmt::format("Can't EXPLAIN query {} / {:016x}: {}", s.Database,
                                               s.Query, plan.status().message());
          // Failures are printed only for real database names; other names log at debug level.
          if (!s.Database.empty() && s.Database != kUnknownDatabase &&
              s.Database != kNullDatabase) {
            log::Print(line);
          } else {
            log::Debug(line);
          }
        }
      } else {
        auto wrapped = WrapPlan(*plan);
        if (!wrapped.ok()) {
          // Output that is not a plan means the planner misbehaves; the
          // sample goes no further.
          log::Warn(wrapped.status().message());
          // continue skips out.Send, so this sample is dropped.
          continue;
        }
        log::Debugf("plan output:{}", *wrapped);
        s.Plan = std::move(*wrapped);
        if (config.feature) config.feature->SetState(features::ServiceState::kOk);
      }
    }
    out.Send(std::move(s));
  }
}

void handleSamples(const HandlerConfig& config, metricagent::QuerySampleQueue& in,
                   metricagent::QuerySampleQueue& out) {
  // If Fitness cannot be built, nothing is queued and every sample goes straight to out.
  auto fitness = Fitness::New(config.max_sample_slots);
  if (!fitness.ok()) log::Warnf("handleSamples: {}", fitness.status().message());
  auto queue = std::make_shared<ExplainQueue>(kExplainQueueSize);
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<sync::Signal> done = sync::StartTask(
      "explainSamples",
      [config, queue, stopping, &out] { explainSamples(config, *queue, out, stopping.get()); });

  while (auto got = in.Recv()) {
    auto s = std::make_shared<apiclient::QuerySample>(std::move(*got));
    s->Database = TrimBackquotes(s->Database);
    // canExplain runs only for candidates and records its verdict even when TrySend then finds the
    // queue full and the sample goes out unplanned.
    if (fitness.ok() && IsCandidate(*s) && fitness->canExplain(*s->Text, s->Query) &&
        queue->TrySend(s)) {
      continue;
    }
    out.Send(std::move(*s));
  }
  // This release store pairs with the worker's acquire load; it is made before Close so the worker
  // sees the flag for every sample still queued.
  stopping->store(true, std::memory_order_release);
  queue->Close();
  done->Wait();
}

}  // namespace tw::vitessexplain
