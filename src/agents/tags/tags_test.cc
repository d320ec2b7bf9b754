/*
 * Tests the tag synchroniser on simulated time, and the pure helpers. The fixture drives a manual
 * clock through a ticker with a one-second base tick. It hands NewSyncer a fake client that
 * records each request's body and its second since kStart. The syncer is observed through its
 * hooks: source_updated feeds updates_ and tick_handled feeds synced_, so tests wait on those
 * queues rather than sleeping. Push, Steps and Minute each return only after the syncer has
 * finished the matching work, which keeps every request time exact.
 */
#include "agents/tags/tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api-client/codec.h"
#include "core/sync/clock.h"
#include "log/log.h"
#include "log/testing/capture_sink.h"

namespace tw::tags {
namespace {

using apiclient::Reply;

using apiclient::Tag;
using apiclient::TagsPayload;
using std::chrono::seconds;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr int64_t kStart = 1'700'000'000;

using log::testing::CaptureSink;

struct Request {
  int64_t at;  // seconds since kStart
  std::uint64_t host;
  std::string body;
};

// The service side of the tag change: records each request with the
// simulated time it was made at, and answers with the next planned reply.
class FakeTags final : public TagsClient {
 public:
  explicit FakeTags(sync::Clock& clock) : clock_(clock) {}
  // The payload is encoded as the service would receive it; an encoding failure is recorded as its
  // message so the test sees it in the body.
  Reply ModifyTags(std::uint64_t host_id, const TagsPayload& payload) override {
    auto body = apiclient::Encode(payload);
    const int64_t at =
        std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count() - kStart;
    requests.Send(Request{at, host_id, body.ok() ? *body : body.status().message()});
    std::lock_guard<std::mutex> lk(mu_);
    // With no planned reply, every request succeeds with 200.
    if (replies_.empty()) return Reply{Status::Ok(), 200, "200 OK"};
    Reply r = replies_.front();
    replies_.erase(replies_.begin());
    return r;
  }
  void Plan(Reply r) {
    std::lock_guard<std::mutex> lk(mu_);
    replies_.push_back(std::move(r));
  }

  // Capacity 100 lets the syncer send requests without waiting for the test to read them.
  sync::Chan<Request> requests{100};

 private:
  sync::Clock& clock_;
  std::mutex mu_;
  std::vector<Reply> replies_;
};

class SyncerTest : public ::testing::Test {
 protected:
  SyncerTest() {
    log::SetLevel(log::INFO);
    log::SetSink(std::make_unique<CaptureSink>(log_));
  }
  ~SyncerTest() override {
    // Each source task reports its close before it ends.
    for (auto& q : open_) {
      // The wait lets each source task finish before the fixture's queues go away. Close's result
      // gates it, so a queue the test closed itself, whose report it already took, is not waited
      // on twice.
      if (q->Close()) updates_.Recv();
    }
    // The ticker is stopped and both its tasks are awaited before the capture sink is removed.
    ticker_->Stop();
    ticker_->FinishCh().Wait();
    ticker_->DriverDone().Wait();
    log::SetSink(nullptr);
  }
  std::shared_ptr<Syncer> Start(SyncMode mode) {
    SyncerHooks hooks;
    hooks.source_updated = [this](const std::string& name) { updates_.Send(name); };
    hooks.tick_handled = [this] { synced_.Send(sync::Unit{}); };
    // 42 is the host id checked in the requests.
    return NewSyncer(42, ticker_->Subscribe("TagSyncer"), client_, mode, std::move(hooks));
  }
  // Sends a payload on an open source and waits until it is stored.
  void Push(TagsQueue& q, std::vector<Tag> tags) {
    TagsPayload p;
    p.additions = std::move(tags);
    ASSERT_TRUE(q.Send(std::move(p)));
    updates_.Recv();
  }
  std::shared_ptr<TagsQueue> Source(Syncer& s, const std::string& name) {
    auto q = s.AddSource(name);
    open_.push_back(q);
    return q;
  }
  // Moves simulated time on by whole seconds, one base tick at a time.
  void Steps(int n) {
    for (int i = 0; i < n; ++i) {
      // Waiting for a sleeper before and after each second makes the ticker take every second in
      // turn rather than several at once.
      clock_.BlockUntilSleepers(1);
      clock_.Advance(seconds(1));
      clock_.BlockUntilSleepers(1);
    }
  }
  // Moves on by one synchronisation period and waits until its tick is handled.
  void Minute() {
    Steps(60);
    synced_.Recv();
  }
  Request Next() { return *client_.requests.Recv(); }

  sync::ManualClock clock_{sync::TimePoint(seconds(kStart))};
  std::shared_ptr<polytick::Ticker> ticker_ = polytick::Ticker::New(seconds(1), seconds(1), clock_);
  FakeTags client_{clock_};
  sync::Chan<std::string> updates_{100};
  sync::Chan<sync::Unit> synced_{100};
  std::vector<std::shared_ptr<TagsQueue>> open_;
  std::shared_ptr<std::string> log_ = std::make_shared<std::string>();
};

TEST_F(SyncerTest, MergeSendsChangesOnceAMinuteAndNeverRepeats) {
  auto syncer = Start(SyncMode::kMerge);
  ApplyHostTags(*syncer, {"env:prod", "team/a"});
  // Two reports: the stored payload, then the close, which keeps the non-empty set.
  EXPECT_EQ(updates_.Recv(), "HostTags");  // the payload
  EXPECT_EQ(updates_.Recv(), "HostTags");  // the close: tags kept
  EXPECT_THAT(*log_, HasSubstr("Host tagged as: [env:prod team/a]\n"));

  // The first tick comes 60 seconds after start, so 59 steps send nothing.
  Steps(59);
  EXPECT_FALSE(client_.requests.TryRecv());
  Steps(1);
  synced_.Recv();
  Request r = Next();
  EXPECT_EQ(r.at, 60);
  EXPECT_EQ(r.host, 42u);
  // "team/a" went out as "team_a"; merge mode sends removals as null.
  EXPECT_EQ(r.body, R"({"additions":[{"key":"env:prod","value":""},{"key":"team_a","value":""}],)"
                    R"("removals":null})");
  EXPECT_THAT(*log_, HasSubstr("updated tags to [{env:prod } {team_a }]\n"));

  // Unchanged at 120: nothing. A new source changes the set for 180.
  Minute();
  auto extra = Source(*syncer, "extra");
  Push(*extra, {{"k", "1"}});
  Minute();
  r = Next();
  EXPECT_EQ(r.at, 180);
  EXPECT_THAT(r.body, HasSubstr(R"({"key":"k","value":"1"}])"));

  // A failed update at 240 is not repeated at 300; the next change goes out at 360.
  client_.Plan(Reply{Status::Error("HTTP Status Code: 502 Bad Gateway [sending 80 bytes]"), 502,
                     "502 Bad Gateway"});
  // The planned 502 answers the request at 240; since last_sent_ still records that set, the tick
  // at 300 sends nothing.
  Push(*extra, {{"k", "2"}});
  Minute();
  EXPECT_EQ(Next().at, 240);
  EXPECT_THAT(*log_, ContainsRegex("\\[WARN\\] pid\\[[0-9]+\\] can't update tags: HTTP Status "
                                   "Code: 502 Bad Gateway \\[sending 80 bytes\\]\n"));
  Minute();
  Push(*extra, {{"k", "3"}});
  Minute();
  r = Next();
  EXPECT_EQ(r.at, 360);
  EXPECT_THAT(r.body, HasSubstr(R"({"key":"k","value":"3"}])"));
}

TEST_F(SyncerTest, MirrorWaitsForEverySourceAndRemovesTheRest) {
  auto syncer = Start(SyncMode::kMirror);
  auto a = Source(*syncer, "a");
  auto b = Source(*syncer, "b");
  Push(*a, {{"k", "b"}, {"x", ""}});
  Minute();  // b has not delivered: nothing at 60
  Push(*b, {{"k", "a"}});
  // Status is ok but the code is 500, which still logs a warning carrying the code.
  client_.Plan(Reply{Status::Ok(), 500, "500 Internal Server Error"});
  Minute();
  Request r = Next();
  EXPECT_EQ(r.at, 120);
  // a's k=b and b's k=a merge to k=b, the greater value. a's keys come first because sources merge
  // in name order, and mirror mode adds removals ["*"].
  EXPECT_EQ(r.body, R"({"additions":[{"key":"k","value":"b"},{"key":"x","value":""}],)"
                    R"("removals":["*"]})");
  EXPECT_THAT(*log_, ContainsRegex("can't update tags: HTTP 500\n"));
}

TEST_F(SyncerTest, NothingIsSentWithoutTags) {
  auto syncer = Start(SyncMode::kMerge);
  ApplyHostTags(*syncer, {});
  auto quiet = syncer->AddSource("quiet");
  quiet->Close();  // never delivered: forgotten
  EXPECT_EQ(updates_.Recv(), "quiet");
  auto empty = syncer->AddSource("empty");
  Push(*empty, {});
  empty->Close();  // last set empty: forgotten
  EXPECT_EQ(updates_.Recv(), "empty");
  // With no stored tags, the ticks at 60 and 120 send nothing.
  Minute();
  Minute();
  // Forgotten names can be registered again; the first request is theirs.
  auto again = Source(*syncer, "quiet");
  Push(*again, {{"q", ""}});
  Minute();
  Request r = Next();
  EXPECT_EQ(r.at, 180);
  EXPECT_EQ(r.body, R"({"additions":[{"key":"q","value":""}],"removals":null})");
}

TEST_F(SyncerTest, DuplicateSourceEndsTheProcess) {
  // The threadsafe style re-runs the test in a child process, which is needed because the syncer
  // has already started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto syncer = Start(SyncMode::kMerge);
  auto first = Source(*syncer, "HostTags");
  // The sink is reset inside the child so the fatal message reaches stderr, where EXPECT_EXIT
  // matches it; the flag shows true while the queue is open.
  EXPECT_EXIT((log::SetSink(nullptr), syncer->AddSource("HostTags")), ::testing::ExitedWithCode(1),
              "tag source HostTags already registered: true");
  Push(*first, {{"t", ""}});
  first->Close();
  EXPECT_EQ(updates_.Recv(), "HostTags");
  // After a close with tags kept, the name stays registered, now with false.
  EXPECT_EXIT((log::SetSink(nullptr), syncer->AddSource("HostTags")), ::testing::ExitedWithCode(1),
              "tag source HostTags already registered: false");
}

TEST(CleanupTagNameValue, CleansMergesAndDrops) {
  struct Case {
    const char* name;
    std::vector<Tag> in;
    std::vector<Tag> want;
  } cases[] = {
      {"allowed characters stay", {{"a.b,c:d_e#f-G9", "v.1"}}, {{"a.b,c:d_e#f-G9", "v.1"}}},
      {"others become _", {{"team/a", "x y"}}, {{"team_a", "x_y"}}},
      {"a multi-byte character is one",
       {{"caf\xc3\xa9",
         "\xe2\x82\xac"
         "5"}},
       {{"caf_", "_5"}}},
      {"each invalid byte is one", {{"a\xff\xe2\x82", ""}}, {{"a___", ""}}},
      {"empty keys dropped", {{"", "v"}, {"k", ""}}, {{"k", ""}}},
      {"greatest value wins",
       {{"k", "b"}, {"k", "a"}, {"j", "a"}, {"j", "b"}},
       {{"k", "b"}, {"j", "b"}}},
      {"equal after cleaning", {{"a/b", "1"}, {"a_b", "0"}, {"a b", "2"}}, {{"a_b", "2"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanupTagNameValue(c.in), c.want) << c.name;
  }
}

TEST(EqualTagPayload, ComparesAdditionsAsSets) {
  auto p = [](std::vector<Tag> adds, std::optional<std::vector<std::string>> removals = {}) {
    return TagsPayload{std::move(adds), std::move(removals)};
  };
  // Order and removals are ignored.
  EXPECT_TRUE(EqualTagPayload(p({{"a", "1"}, {"b", ""}}), p({{"b", ""}, {"a", "1"}}, {{"*"}})));
  EXPECT_FALSE(EqualTagPayload(p({{"a", "1"}}), p({{"a", "2"}})));
  EXPECT_FALSE(EqualTagPayload(p({{"a", "1"}}), p({{"a", "1"}, {"b", ""}})));
  // A payload with no additions equals one with an empty list.
  EXPECT_TRUE(EqualTagPayload(TagsPayload{}, p({})));
}

TEST(ParseSyncMode, AcceptsOnlyTheTwoModes) {
  EXPECT_EQ(*ParseSyncMode("merge"), SyncMode::kMerge);
  EXPECT_EQ(*ParseSyncMode("mirror"), SyncMode::kMirror);
  // Matching is case-sensitive.
  EXPECT_EQ(ParseSyncMode("Merge").status().message(),
            "Illegal value for --tags-sync-mode: \"Merge\"");
  EXPECT_FALSE(ParseSyncMode("").ok());
}

}  // namespace
}  // namespace tw::tags
