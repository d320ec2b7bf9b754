/*
 * Keeps one current tag set per named source and periodically sends their merged, cleaned union to
 * the tags service. Each source gets a capacity-1 queue read by its own task, ReadSource, which
 * stores the cleaned additions in tags_ and on close either keeps or forgets the source. sources_
 * and tags_ are shared with the synchronising task and guarded by mu_. That task, Run, handles
 * each subscription tick with Sync: it merges the stored sets and skips the send when the result
 * equals last_sent_. Otherwise it calls the client and logs the outcome.
 */
#include "agents/tags/tags.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "config/text_forms.h"
#include "core/sync/task.h"
#include "log/log.h"

namespace tw::tags {

using apiclient::Tag;
using apiclient::TagsPayload;

namespace {

bool Allowed(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == ',' || c == ':' || c == '_' || c == '#' || c == '-';
}

bool Continuation(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return c >= lo && c <= hi;
}

// Length of the UTF-8 character at s[i], or 1 for a byte that does not
// start a valid one (which then counts as a character of its own).
std::size_t CharLength(std::string_view s, std::size_t i) {
  // Past the end the lambda yields 0, which is no continuation byte, so a truncated sequence
  // counts as one invalid byte.
  const auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char c = at(0);
  // C0 and C1 are excluded, since they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return Continuation(at(1)) ? 2 : 1;
  if (c >= 0xE0 && c <= 0xEF) {
    // The tighter second-byte ranges reject overlong forms after E0 and F0, UTF-16 surrogates
    // after ED and values above U+10FFFF after F4. Example: E2 82 AC passes and counts as one
    // character.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return Continuation(at(1), lo, hi) && Continuation(at(2)) ? 3 : 1;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return Continuation(at(1), lo, hi) && Continuation(at(2)) && Continuation(at(3)) ? 4 : 1;
  }
  return 1;
}

// Allowed ASCII bytes are copied. Each other character, as measured by CharLength, becomes a
// single '_', so "caf\xc3\xa9" becomes "caf_".
std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (Allowed(static_cast<unsigned char>(s[i]))) {
      out.push_back(s[i]);
      ++i;
    } else {
      out.push_back('_');
      i += CharLength(s, i);
    }
  }
  return out;
}

// "[{k1 v1} {k2 v2}]", the way the tags are shown in the log.
std::string ShowTags(const std::vector<Tag>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += "{" + tags[i].Key + " " + tags[i].Value + "}";
  }
  out.push_back(']');
  return out;
}

std::string ShowList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

class TagSyncer final : public Syncer, public std::enable_shared_from_this<TagSyncer> {
 public:
  TagSyncer(std::uint64_t host_id, std::shared_ptr<polytick::Subscriber> subs, TagsClient& client,
            SyncMode mode, SyncerHooks hooks)
      : host_id_(host_id),
        subs_(std::move(subs)),
        client_(client),
        mode_(mode),
        hooks_(std::move(hooks)) {}

  std::shared_ptr<TagsQueue> AddSource(const std::string& name) override {
    auto queue = std::make_shared<TagsQueue>(1);
    {
      std::unique_lock<std::mutex> lk(mu_);
      // The flag is copied before unlocking, since the entry may change once mu_ is free.
      if (auto it = sources_.find(name); it != sources_.end()) {
        const bool active = it->second;
        lk.unlock();
        log::Fatalln("tag source", name, "already registered:", active);
      }
      // true marks the queue as open; ReadSource sets it to false or erases the entry when the
      // queue closes.
      sources_[name] = true;
    }
    sync::StartTask("tags " + name,
                    [self = shared_from_this(), name, queue] { self->ReadSource(name, *queue); });
    return queue;
  }

  void Run() {
    auto& ticks = subs_->C();
    // Recv fails once the subscription's queue closes, which ends the loop.
    while (ticks.Recv()) {
      Sync();
      if (hooks_.tick_handled) hooks_.tick_handled();
    }
    subs_->Unsubscribe();
  }

 private:
  void ReadSource(const std::string& name, TagsQueue& queue) {
    while (auto payload = queue.Recv()) {
      TagsPayload cleaned;
      // Each payload replaces the source's previous set; removals are dropped and missing
      // additions count as none.
      cleaned.additions = CleanupTagNameValue(payload->additions.value_or(std::vector<Tag>{}));
      {
        std::lock_guard<std::mutex> lk(mu_);
        tags_[name] = std::move(cleaned);
      }
      if (hooks_.source_updated) hooks_.source_updated(name);
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = tags_.find(name);
      // A source whose last set was empty, or never arrived, is forgotten, so its name can be
      // registered again. Otherwise its tags stay, and the false flag keeps the name taken.
      if (it == tags_.end() || !it->second.additions || it->second.additions->empty()) {
        tags_.erase(name);
        sources_.erase(name);
      } else {
        sources_[name] = false;
      }
    }
    if (hooks_.source_updated) hooks_.source_updated(name);
  }

  void Sync() {
    std::vector<Tag> all;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (tags_.empty()) return;
      // Mirroring a partial set would delete the tags of a late source.
      if (mode_ == SyncMode::kMirror && tags_.size() != sources_.size()) return;
      // tags_ is a std::map, so sources are merged in name order, which decides the order in which
      // keys first appear in the cleaned list.
      for (const auto& [name, payload] : tags_) {
        if (payload.additions)
          all.insert(all.end(), payload.additions->begin(), payload.additions->end());
      }
    }
    TagsPayload payload;
    // Cleaning again resolves keys set by several sources: the greatest value wins.
    payload.additions = CleanupTagNameValue(all);
    if (mode_ == SyncMode::kMirror) payload.removals = std::vector<std::string>{"*"};
    // Removals are not compared, so the "*" added in mirror mode never makes two payloads differ.
    if (last_sent_ && EqualTagPayload(payload, *last_sent_)) return;

    apiclient::Reply reply = client_.ModifyTags(host_id_, payload);
    if (!reply.error.ok()) {
      log::Warnln("can't update tags:", reply.error);
    } else if (reply.status_code && *reply.status_code != 200) {
      log::Warnln("can't update tags: HTTP", *reply.status_code);
    } else {
      log::Println("updated tags to", ShowTags(*payload.additions));
    }
    // Recorded even when the update failed, so a failure is only retried once the merged set
    // changes.
    last_sent_ = std::move(payload);
  }

  const std::uint64_t host_id_;
  const std::shared_ptr<polytick::Subscriber> subs_;
  TagsClient& client_;
  const SyncMode mode_;
  const SyncerHooks hooks_;

  std::mutex mu_;
  std::map<std::string, bool> sources_;      // guarded by mu_: name -> queue still open
  std::map<std::string, TagsPayload> tags_;  // guarded by mu_: name -> last cleaned payload
  std::optional<TagsPayload> last_sent_;     // the synchronising task's own
};

}  // namespace

Result<SyncMode> ParseSyncMode(std::string_view mode) {
  if (mode == "merge") return SyncMode::kMerge;
  if (mode == "mirror") return SyncMode::kMirror;
  return Status::Error("Illegal value for --tags-sync-mode: " + config::Quote(mode),
                       ErrorKind::kInvalid);
}

std::vector<Tag> CleanupTagNameValue(const std::vector<Tag>& tags) {
  std::vector<Tag> out;
  std::unordered_map<std::string, std::size_t> index;
  for (const Tag& t : tags) {
    Tag c{Clean(t.Key), Clean(t.Value)};
    if (c.Key.empty()) continue;
    // index maps each cleaned key to its slot in out, so first appearance fixes the order.
    // Example: "a/b"=1, "a_b"=0 and "a b"=2 all clean to key a_b and end as one tag with value
    // "2".
    auto [it, inserted] = index.try_emplace(c.Key, out.size());
    if (inserted) {
      out.push_back(std::move(c));
    } else if (c.Value >= out[it->second].Value) {
      out[it->second].Value = std::move(c.Value);
    }
  }
  return out;
}

bool EqualTagPayload(const TagsPayload& a, const TagsPayload& b) {
  static const std::vector<Tag> kNone;
  // A missing additions list compares as empty.
  const auto& as = a.additions ? *a.additions : kNone;
  const auto& bs = b.additions ? *b.additions : kNone;
  if (as.size() != bs.size()) return false;
  for (const Tag& t : bs) {
    if (std::find(as.begin(), as.end(), t) == as.end()) return false;
  }
  return true;
}

std::shared_ptr<Syncer> NewSyncer(std::uint64_t host_id, std::shared_ptr<polytick::Subscriber> subs,
                                  TagsClient& client, SyncMode mode, SyncerHooks hooks) {
  subs->SetPeriod(60, 0);
  subs->C();
  auto syncer =
      std::make_shared<TagSyncer>(host_id, std::move(subs), client, mode, std::move(hooks));
  sync::StartTask("TagSyncer", [syncer] { syncer->Run(); });
  return syncer;
}

// Entries are stored uncleaned; cleaning happens when the source's task stores the payload.
TagsPayload HostTagsPayload(const std::vector<std::string>& entries) {
  TagsPayload p;
  p.additions.emplace();
  for (const std::string& e : entries) p.additions->push_back(Tag{e, ""});
  return p;
}

void ApplyHostTags(Syncer& syncer, const std::vector<std::string>& entries) {
  // An empty list registers no source, so nothing is sent for it.
  if (entries.empty()) return;
  log::Println("Host tagged as:", ShowList(entries));
  auto queue = syncer.AddSource("HostTags");
  queue->Send(HostTagsPayload(entries));
  // Closing right after the one non-empty payload keeps it as the source's final set.
  queue->Close();
}

}  // namespace tw::tags
