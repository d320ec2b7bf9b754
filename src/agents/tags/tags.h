// Host tag synchronisation: tag sources push their current tag sets, and
// once a minute the merged, cleaned set is sent to the service when it
// differs from what was last sent.
//
// In merge mode the service adds the tags to those the host already has; in
// mirror mode the request also removes every other tag ("*"), so the host
// ends up with exactly the merged set. A failed update is not repeated until
// the merged set changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/records.h"
#include "api-client/reply.h"
#include "core/errors/errors.h"
#include "core/polytick/polytick.h"
#include "core/sync/chan.h"

namespace tw::tags {

enum class SyncMode { kMerge, kMirror };

// "merge" or "mirror"; anything else fails with
// `Illegal value for --tags-sync-mode: "<mode>"`.
Result<SyncMode> ParseSyncMode(std::string_view mode);

// What the synchroniser needs of the API client: the tag change
// (PUT /hosts/<host id>/tags with `payload` as body).
class TagsClient {
 public:
  virtual ~TagsClient() = default;
  virtual apiclient::Reply ModifyTags(std::uint64_t host_id, const apiclient::TagsPayload& payload) = 0;
};

using TagsQueue = sync::Chan<apiclient::TagsPayload>;

class Syncer {
 public:
  virtual ~Syncer() = default;
  // Registers a source and returns the queue (capacity 1) it sends its
  // current tag set on; only the additions count. The source closes the
  // queue when it is done: its last tags stay in the merged set unless that
  // last set was empty (or never sent), in which case the source is
  // forgotten. A name registered before ends the process.
  virtual std::shared_ptr<TagsQueue> AddSource(const std::string& name) = 0;
};

// Observers of the synchroniser's work, for diagnostics and tests.
struct SyncerHooks {
  // Called after a source's payload was stored or its close was handled.
  std::function<void(const std::string& source)> source_updated;
  // Called after each tick has been handled, whether or not it sent tags.
  std::function<void()> tick_handled;
};

// Sets the subscription's period to 60 base ticks (the first tick comes 60
// ticks from now) and starts the synchronising task, which runs until the
// subscription's queue closes and then unsubscribes. `client` must outlive
// that task.
std::shared_ptr<Syncer> NewSyncer(std::uint64_t host_id, std::shared_ptr<polytick::Subscriber> subs,
                                  TagsClient& client, SyncMode mode, SyncerHooks hooks = {});

// Replaces every character other than ASCII letters, digits and . , : _ # -
// by "_" in keys and values (a multi-byte UTF-8 character, or an invalid
// byte, counts as one character), drops tags whose key is empty, and keeps
// one tag per key: the one with the greatest value. Keys keep the order of
// their first appearance.
std::vector<apiclient::Tag> CleanupTagNameValue(const std::vector<apiclient::Tag>& tags);

// Same number of additions, and every addition of `b` is among those of
// `a`. Removals are not compared.
bool EqualTagPayload(const apiclient::TagsPayload& a, const apiclient::TagsPayload& b);

// The payload of the --host-tags option: each entry is a key with an empty
// value.
apiclient::TagsPayload HostTagsPayload(const std::vector<std::string>& entries);

// With a non-empty list: logs "Host tagged as: [<entries>]", registers the
// source "HostTags", sends its one payload and closes the source's queue.
void ApplyHostTags(Syncer& syncer, const std::vector<std::string>& entries);

}  // namespace tw::tags
