#include "agents/queries/digest_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "core/health/testing/recorder.h"
#include "core/sync/task.h"

namespace tw::queries {
namespace {

// Records every upload and answers as told; each call's size is also put on
// a queue so the test can wait for it.
class FakeApi final : public QueriesApi {
 public:
  std::atomic<bool> down{false};
  sync::Chan<std::vector<apiclient::Query>> calls{100000};

  Status BulkCreate(const std::vector<apiclient::Query>& q) override {
    // The answer is fixed before the test can see the call.
    const bool failing = down;
    if (!failing) {
      std::lock_guard<std::mutex> lk(mu_);
      for (const auto& one : q) accepted_.insert(one.Id);
    }
    calls.Send(q);
    return failing ? Status::Error("500 Internal Server Error") : Status::Ok();
  }

  std::size_t Accepted() {
    std::lock_guard<std::mutex> lk(mu_);
    return accepted_.size();
  }

 private:
  std::mutex mu_;
  std::set<uint64_t> accepted_;  // ids of every successful upload
};

class DigestQueueTest : public ::testing::Test {
 protected:
  void StartQueue(DigestQueueOptions o) {
    queue_ = std::make_unique<DigestQueue>(o, api_, [this](const std::string& name) {
      started_.push_back(name);
      return health_;
    });
    done_ = queue_->Start(ticks_, [this] { quit_ran_ = true; });
  }
  void TearDown() override {
    if (done_) {
      ticks_.Close();
      done_->Wait();
    }
  }
  // Hands one tick to the upload task; returns once it took it, which is
  // after it finished with the previous one.
  void Tick() { ASSERT_TRUE(ticks_.Send(polytick::Tick{})); }
  // The size of the upload the tick caused.
  std::size_t TickUpload() {
    Tick();
    auto c = api_.calls.Recv();
    return c ? c->size() : 0;
  }
  void Report(uint64_t first, uint64_t n) {
    for (uint64_t id = first; id < first + n; ++id) {
      ASSERT_EQ(queue_->QueueQueryDigest(id, 0, "", "select ?"), QueueStatus::kQueued) << id;
    }
  }

  // The last report of the upload task.
  std::string LastReport() {
    const auto r = health_->reports();
    return r.empty() ? "" : r.back();
  }

  FakeApi api_;
  std::shared_ptr<health::testing::Recorder> health_ = std::make_shared<health::testing::Recorder>();
  std::vector<std::string> started_;  // written by the upload task before its first report
  sync::Chan<polytick::Tick> ticks_{0};
  std::unique_ptr<DigestQueue> queue_;
  std::shared_ptr<sync::Signal> done_;
  std::atomic<bool> quit_ran_{false};
};

TEST_F(DigestQueueTest, ReportsAreRememberedInTheLru) {
  DigestQueue q({.queueSize = 2, .lru_size = 3}, api_);
  EXPECT_EQ(q.QueueQueryDigest(1, 0, "", "select ?"), QueueStatus::kQueued);
  EXPECT_EQ(q.QueueQueryDigest(1, 0, "", "select ?"), QueueStatus::kNotQueued);
  EXPECT_EQ(q.QueueQueryDigest(0, 0, "", "select ?"), QueueStatus::kNotQueued);
  EXPECT_EQ(q.QueueQueryDigest(5, 0, "", ""), QueueStatus::kNotQueued);
  EXPECT_EQ(q.QueueQueryDigest(2, 0, "", "select ?"), QueueStatus::kQueued);
  // The input holds two: the third family is refused and not remembered.
  EXPECT_EQ(q.QueueQueryDigest(3, 0, "", "select ?"), QueueStatus::kQueueFull);
  EXPECT_EQ(q.String(), "queue[2]:2 lru[3]:{2 1}");
}

TEST_F(DigestQueueTest, FullQueueRefusesUntilUploaded) {
  StartQueue({.queueSize = 2, .lru_size = 10});
  Report(1, 2);
  EXPECT_EQ(queue_->QueueQueryDigest(3, 0, "", "select ?"), QueueStatus::kQueueFull);
  EXPECT_EQ(TickUpload(), 2u);
  Tick();  // the upload has been handled
  EXPECT_EQ(started_, std::vector<std::string>{kTaskName});
  EXPECT_EQ(LastReport(), "ok");
  EXPECT_EQ(queue_->QueueQueryDigest(3, 0, "", "select ?"), QueueStatus::kQueued);
}

TEST_F(DigestQueueTest, LruEvictionUploadsAFamilyAgain) {
  StartQueue({.queueSize = 100, .lru_size = 3});
  Report(1, 1);
  EXPECT_EQ(TickUpload(), 1u);
  Report(2, 3);  // three other families push family 1 out
  EXPECT_EQ(TickUpload(), 3u);
  EXPECT_EQ(queue_->QueueQueryDigest(4, 0, "", "select ?"), QueueStatus::kNotQueued);
  EXPECT_EQ(queue_->QueueQueryDigest(1, 0, "", "select ?"), QueueStatus::kQueued);
  Tick();
  auto again = api_.calls.Recv();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].Id, 1u);
}

TEST_F(DigestQueueTest, BatchesShrinkWhileTheApiFailsAndGrowAfter) {
  StartQueue({.queueSize = 2000, .lru_size = 20000});
  Report(1, 500);
  api_.down = true;
  for (std::size_t want : {64, 32, 16, 8, 4, 2, 1, 1, 1}) EXPECT_EQ(TickUpload(), want);
  // The task took the last tick only after reporting the failure before it.
  EXPECT_EQ(LastReport(), "error:");
  // 500 is not above half the queue: the backlog is kept and goes out once
  // the API recovers, the batch doubling after three full ones.
  api_.down = false;
  std::vector<std::size_t> sizes;
  std::size_t sent = 0;
  while (sent < 500) {
    sizes.push_back(TickUpload());
    sent += sizes.back();
  }
  EXPECT_EQ(sent, 500u);
  const std::vector<std::size_t> head(sizes.begin(), sizes.begin() + 10);
  EXPECT_EQ(head, (std::vector<std::size_t>{1, 1, 1, 2, 2, 2, 4, 4, 4, 8}));
  EXPECT_EQ(LastReport(), "ok");
}

TEST_F(DigestQueueTest, BatchDoublesAfterThreeFullOnes) {
  StartQueue({.queueSize = 2000, .lru_size = 20000});
  Report(1, 600);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 5; ++i) sizes.push_back(TickUpload());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 64, 128, 128}));
}

TEST_F(DigestQueueTest, LargeBacklogIsDroppedOnFailureAndForgotten) {
  StartQueue({.queueSize = 2000, .lru_size = 20000});
  Report(1, 1200);
  api_.down = true;
  EXPECT_EQ(TickUpload(), 64u);
  Tick();  // nothing left to send: no request
  api_.down = false;
  EXPECT_EQ(queue_->QueueQueryDigest(700, 0, "", "select ?"), QueueStatus::kQueued);
  auto c = (Tick(), api_.calls.Recv());
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ((*c)[0].Id, 700u);
  EXPECT_EQ(api_.calls.size(), 0u);
}

// The sampling task reports while the upload task fails, drops its backlog
// and evicts it from the LRU on its own thread. However the two interleave,
// no family may stay remembered without ever being uploaded: once the API
// is back, reporting every family again until nothing is pending uploads
// each one.
TEST_F(DigestQueueTest, ReportsRacingFailedUploadsLoseNoFamily) {
  constexpr uint64_t kFamilies = 1000;
  StartQueue({.queueSize = 200, .lru_size = 100000});
  auto report_all = [this] {
    for (uint64_t id = 1; id <= kFamilies; ++id) queue_->QueueQueryDigest(id, 0, "", "select ?");
  };
  auto collect = [this] {
    std::size_t calls = 0;
    while (api_.calls.TryRecv()) ++calls;
    return calls;
  };

  api_.down = true;
  std::atomic<bool> stop{false};
  auto reporter = sync::StartTask("reporter", [&] {
    while (!stop) report_all();
  });
  for (int failing = 0; failing < 20; ++failing) {
    Tick();
    collect();
  }
  stop = true;
  reporter->Wait();

  api_.down = false;
  for (int round = 0; round < 50 && api_.Accepted() < kFamilies; ++round) {
    report_all();
    Tick();
    // Once a tick's calls are in (the next tick was taken), a tick without a
    // call shows that nothing was left to upload.
    do Tick();
    while (collect() > 0);
  }
  EXPECT_EQ(api_.Accepted(), kFamilies);
}

TEST_F(DigestQueueTest, ObfuscationModes) {
  const std::pair<int, const char*> cases[] = {{kRaw, "select ?"}, {kDigest, "select ?"},
                                               {kChecksum, ""}};
  for (auto [mode, want] : cases) {
    FakeApi fake;
    sync::Chan<polytick::Tick> t(0);
    DigestQueue q({.queueSize = 10, .lru_size = 10, .obfuscation = mode}, fake);
    auto finished = q.Start(t, nullptr);
    q.QueueQueryDigest(9, 0, "", "select ?");
    t.Send({});
    auto c = fake.calls.Recv();
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)[0].Digest, want) << mode;
    EXPECT_EQ((*c)[0].Id, 9u);
    t.Close();
    finished->Wait();
  }
}

TEST_F(DigestQueueTest, CloseUploadsEverythingAtTheNextTick) {
  StartQueue({.queueSize = 2000, .lru_size = 20000});
  Report(1, 300);
  queue_->Close();
  EXPECT_EQ(TickUpload(), 300u);  // one request, whatever the batch size
  done_->Wait();
  EXPECT_TRUE(quit_ran_);
  EXPECT_EQ(health_->reports(), std::vector<std::string>{"exit"});
  done_.reset();
}

}  // namespace
}  // namespace tw::queries
