/*
 * Uploads each query family's digest once. QueueQueryDigest runs on the callers' threads: it
 * checks and updates the LRU set under dict_mux_ and offers new families to a bounded channel.
 * Run, on the task that Start launches, moves the channel's contents into a pending list at each
 * tick and sends a batch through the API. A failure shrinks the batch; if the backlog is also
 * large, it is dropped and evicted from the set so those families are queued again.
 */
#include "agents/queries/digest_queue.h"

#include <fmt/format.h>

#include "core/sync/task.h"
#include "log/log.h"

namespace tw::queries {

DigestQueue::DigestQueue(DigestQueueOptions o, QueriesApi& api, health::Starter health)
    : api_(api),
      health_(std::move(health)),
      obfuscation_(o.obfuscation),
      queue_size_(o.queueSize),
      digest_chan_(o.queueSize),
      dict_(o.lru_size) {}

std::shared_ptr<sync::Signal> DigestQueue::Start(sync::Chan<polytick::Tick>& ticks,
                                                 std::function<void()> quit) {
  quit_ = std::move(quit);
  // The task keeps a reference to `ticks`, which must outlive it.
  return sync::StartTask("DigestQueue", [this, &ticks] { Run(ticks); });
}

QueueStatus DigestQueue::QueueQueryDigest(
    uint64_t id, uint32_t created, const std::string& type, const std::string& digest,
    std::optional<std::map<std::string, std::vector<std::string>>> tags) {
  if (id == 0 || digest.empty()) return QueueStatus::kNotQueued;
  // The lookup, the offer and the push stay under one lock, so two reports of the same new id
  // cannot both be queued.
  std::lock_guard<std::mutex> lk(dict_mux_);
  if (dict_.Contains(id)) {
    dict_.Push(id);  // refresh
    return QueueStatus::kNotQueued;
  }
  if (!digest_chan_.TrySend(apiclient::Query{id, created, type, digest, std::move(tags)})) {
    // Not remembered: the family is offered again at its next report.
    return QueueStatus::kQueueFull;
  }
  // This may evict the oldest remembered id, which is then queued again at its next report.
  dict_.Push(id);
  return QueueStatus::kQueued;
}

std::string DigestQueue::String() {
  std::lock_guard<std::mutex> lk(dict_mux_);
  return fmt::format("queue[{}]:{} lru[{}]:{{{}}}", queue_size_, digest_chan_.size(), dict_.Cap(),
                     dict_.String());
}

void DigestQueue::Run(sync::Chan<polytick::Tick>& ticks) {
  // On every way out: the exit report first, then the quit operation.
  struct Quit {
    DigestQueue& q;
    ~Quit() {
      if (q.quit_) q.quit_();
    }
  } quit{*this};
  // Without a starter, health calls go to the discard reporter.
  std::shared_ptr<health::Reporter> started = health_ ? health_(kTaskName) : nullptr;
  health::Reporter& health = started ? *started : health::Discard();
  health::ExitGuard guard(health);

  std::deque<apiclient::Query> pending;
  std::size_t batch = 64;
  int full_batches = 0;
  while (ticks.Recv()) {
    // Each tick moves items from the channel into pending until it is empty or pending holds
    // queue_size_.
    while (pending.size() < queue_size_) {
      auto q = digest_chan_.TryRecv();
      if (!q) {
        // Once the channel is closed and drained, all pending items go in one request whatever the
        // batch size. The task ends even if that upload fails.
        if (digest_chan_.closed()) {
          FlushQueries(std::vector<apiclient::Query>(pending.begin(), pending.end()));
          return;
        }
        break;
      }
      // Under kChecksum only the id is uploaded.
      if (obfuscation_ > kDigest) q->Digest.clear();
      pending.push_back(std::move(*q));
    }
    if (pending.empty()) continue;

    const std::size_t m = std::min(batch, pending.size());
    if (FlushQueries(std::vector<apiclient::Query>(pending.begin(), pending.begin() + m))) {
      health.Ok();
      pending.erase(pending.begin(), pending.begin() + m);
      // The batch doubles after three full batches in a row while more than a batch still waits.
      // With batch 64 and 500 pending, three sends leave 308, so the batch becomes 128. A partial
      // batch resets the count.
      if (m == batch) {
        if (++full_batches >= 3 && pending.size() > batch) {
          batch *= 2;
          full_batches = 0;
        }
      } else {
        full_batches = 0;
      }
      continue;
    }
    health.Error("");
    // Halves down to 1. The unsent items stay pending and are retried at the next tick.
    if (batch > 1) batch /= 2;
    full_batches = 0;
    // With the default queueSize of 2000, more than 1000 pending items are dropped.
    if (pending.size() > queue_size_ / 2) {
      // Too much backlog to carry: forget it, and let the families come
      // back through the LRU when they are next reported.
      std::lock_guard<std::mutex> lk(dict_mux_);
      for (const auto& q : pending) dict_.Evict(q.Id);
      pending.clear();
    }
  }
}

bool DigestQueue::FlushQueries(const std::vector<apiclient::Query>& list) {
  // An empty list makes no API call.
  if (list.empty()) return true;
  if (log::Level() >= log::DEBUG) {
    std::string ids = "[";
    // Logs at most six ids as 16 hex digits; with 8 items the tail reads " ...(2 more)".
    for (std::size_t i = 0; i < list.size() && i < 6; ++i) {
      if (i) ids += ' ';
      ids += fmt::format("{:016x}", list[i].Id);
    }
    if (list.size() > 6) ids += fmt::format(" ...({} more)", list.size() - 6);
    log::Debugf("-> QueryAPI: {}", ids + "]");
  }
  if (Status st = api_.BulkCreate(list); !st.ok()) {
    log::Warnf("error sending {} digests to the API: {}", list.size(), st.message());
    return false;
  }
  log::Debugf("Sent {} Digests to the API without error", list.size());
  return true;
}

}  // namespace tw::queries
