// The digest queue: teaches the service the text of every query family once.
//
// The sampling task reports (family id, digest) for every query; families
// reported recently are remembered in a fixed-size LRU set and not queued
// again while they stay there. An upload task sends what is queued to the
// API, at most one request per tick, in batches that double while a backlog
// persists and uploads succeed, and halve on every failure.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/proto/utils/u64lru/u64lru.h"
#include "api-client/records.h"
#include "core/errors/errors.h"
#include "core/health/health.h"
#include "core/polytick/polytick.h"
#include "core/sync/chan.h"
#include "core/sync/signal.h"

namespace tw::queries {

inline constexpr char kTaskName[] = "SendDigestsToAPI";

// The upload target: PUT /queries with the records as a JSON array.
class QueriesApi {
 public:
  virtual ~QueriesApi() = default;
  virtual Status BulkCreate(const std::vector<apiclient::Query>& queries) = 0;
};

enum class QueueStatus { kQueued = 1, kNotQueued = 2, kQueueFull = 3 };

// What the service learns of a digest (--query-obfuscation).
enum Obfuscation : int {
  kRaw = 0,       // the digest text
  kDigest = 1,    // the digest text (already normalised)
  kChecksum = 2,  // only the family id: the text is cleared before upload
};

struct DigestQueueOptions {
  std::size_t queueSize = 2000;  // input queue and pending list
  uint32_t lru_size = 20000;      // --max-query-slots
  int obfuscation = kRaw;
};

class DigestQueue {
 public:
  // `health` starts the upload task's reporter under kTaskName; empty:
  // nothing is reported.
  DigestQueue(DigestQueueOptions o, QueriesApi& api, health::Starter health = {});
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // Starts the upload task on `ticks`; `quit` (may be empty) runs when it
  // ends. The returned signal is raised once it has ended.
  std::shared_ptr<sync::Signal> Start(sync::Chan<polytick::Tick>& ticks, std::function<void()> quit);

  // Never waits for the network: an LRU look-up and at most one push under
  // the mutex, and a non-waiting offer to the input queue.
  QueueStatus QueueQueryDigest(uint64_t id, uint32_t created, const std::string& type,
                               const std::string& digest,
                               std::optional<std::map<std::string, std::vector<std::string>>> tags =
                                   std::nullopt);

  // Closes the input: at its next tick the upload task sends what it holds
  // in one request and ends.
  void Close() { digest_chan_.Close(); }

  // "queue[<size>]:<waiting> lru[<cap>]:{<newest ... oldest>}"
  std::string String();

  // The upload loop; returns when `ticks` closes or the input is found
  // closed. Start runs it on its own thread.
  void Run(sync::Chan<polytick::Tick>& ticks);

 private:
  bool FlushQueries(const std::vector<apiclient::Query>& list);

  QueriesApi& api_;
  health::Starter health_;
  const int obfuscation_;
  const std::size_t queue_size_;
  sync::Chan<apiclient::Query> digest_chan_;
  std::mutex dict_mux_;
  u64lru::Lru dict_;  // guarded by dictMux_
  std::function<void()> quit_;
};

}  // namespace tw::queries
