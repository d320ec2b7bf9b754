/*
 * Drives SendVarsToAPI on a manual clock through a fake client that records each request's time
 * and encoded body and answers from a planned list. Every batch and every queue close is awaited
 * through the input_handled hook, so the clock moves only after the task has taken in its input.
 * The retry pause is fixed, so the times of retries are exact.
 */
#include "agents/common/sendstuff/vars.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api-client/codec.h"
#include "core/health/testing/recorder.h"
#include "core/sync/clock.h"
#include "core/sync/task.h"
#include "log/log.h"
#include "log/testing/capture_sink.h"

namespace tw::sendstuff {
namespace {

using apiclient::Reply;

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int64_t kStart = 1'700'000'000;
constexpr int64_t kPause = 17;  // the drawn r: retries every 317 s

using log::testing::CaptureSink;

struct Request {
  int64_t at;  // seconds since kStart
  std::string body;
};

class FakeVars final : public VarsClient {
 public:
  explicit FakeVars(sync::Clock& clock) : clock_(clock) {}
  Reply ReportVariables(std::uint64_t host_id, const Vars& vars) override {
    EXPECT_EQ(host_id, 42u);
    // The request time in whole seconds after kStart, read from the manual clock.
    const int64_t at =
        std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count() - kStart;
    requests.Send(Request{at, *apiclient::Encode(vars)});
    std::lock_guard<std::mutex> lk(mu_);
    // Once the planned replies run out, every further request succeeds with 200.
    if (replies_.empty()) return Reply{Status::Ok(), 200, "200 OK"};
    Reply r = replies_.front();
    replies_.erase(replies_.begin());
    return r;
  }
  void Plan(Reply r) {
    std::lock_guard<std::mutex> lk(mu_);
    replies_.push_back(std::move(r));
  }

  sync::Chan<Request> requests{100};

 private:
  sync::Clock& clock_;
  std::mutex mu_;
  std::vector<Reply> replies_;
};

class VarsTest : public ::testing::Test {
 protected:
  VarsTest() {
    log::SetLevel(log::INFO);
    log::SetSink(std::make_unique<CaptureSink>(log_));
    opts_.health = &health_;
    opts_.draw_pause = [] { return kPause; };
    // Sends one unit per handled input; Batch and CloseVars each wait for one.
    opts_.input_handled = [this] { handled_.Send(sync::Unit{}); };
  }
  // Closing the queue and stopping the ticker ends the task however a test left it. Both the task
  // and the ticker's driver are waited for before the capture sink is removed.
  ~VarsTest() override {
    vars_.Close();
    ticker_->Stop();
    done_->Wait();
    ticker_->DriverDone().Wait();
    log::SetSink(nullptr);
  }
  void Start(bool only_changed = false) {
    done_ = sync::StartTask("SendVarsToAPI", [this, only_changed] {
      SendVarsToAPI(vars_, client_, 42, *ticker_, only_changed, opts_);
    });
  }
  // Queues a batch and waits until the task has handled it.
  void Batch(Vars v) {
    ASSERT_TRUE(vars_.Send(std::move(v)));
    handled_.Recv();
  }
  void CloseVars() {
    vars_.Close();
    handled_.Recv();
  }
  // Waits for one sleeper on the clock before and after each one-second advance, so time moves in
  // single ticks rather than in one jump.
  void Steps(int n) {
    for (int i = 0; i < n; ++i) {
      clock_.BlockUntilSleepers(1);
      clock_.Advance(seconds(1));
      clock_.BlockUntilSleepers(1);
    }
  }
  Request Next() { return *client_.requests.Recv(); }
  size_t Count(const std::string& what) {
    size_t n = 0;
    // The next search starts one past each match, so overlapping matches are counted too.
    for (size_t p = log_->find(what); p != std::string::npos; p = log_->find(what, p + 1)) ++n;
    return n;
  }

  sync::ManualClock clock_{sync::TimePoint(seconds(kStart))};
  std::shared_ptr<polytick::Ticker> ticker_ = polytick::Ticker::New(seconds(1), seconds(1), clock_);
  FakeVars client_{clock_};
  health::testing::Recorder health_;
  VarsTaskOptions opts_;
  sync::Chan<Vars> vars_{10};
  sync::Chan<sync::Unit> handled_{100};
  std::shared_ptr<sync::Signal> done_;
  std::shared_ptr<std::string> log_ = std::make_shared<std::string>();
};

TEST_F(VarsTest, OneBatchIsReportedFiveSecondsLaterThenTheTaskEnds) {
  Start();
  Batch({{"version", "15.0.2"}, {"<b>", "a&b"}});
  CloseVars();
  Steps(5);
  Request r = Next();
  // The batch at 0 sets the next tick 5 s out; after the success, the closed queue ends the task.
  EXPECT_EQ(r.at, 5);
  EXPECT_EQ(r.body, R"({"\u003cb\u003e":"a\u0026b","version":"15.0.2"})");
  done_->Wait();
  EXPECT_FALSE(ticker_->IsSubscribed(std::string(kVarsTaskName)));
  EXPECT_THAT(health_.reports(), ElementsAre("ok"));
  EXPECT_THAT(*log_, HasSubstr("sending 2 variables to API\n"));
}

TEST_F(VarsTest, BatchesPostponeTheReportAtMostTenTimes) {
  Start();
  // One batch a second at 0..11: the batches at 10 and 11 find the report
  // postponed ten times already, so it goes out 5 s after the tenth.
  for (int i = 0; i < 12; ++i) {
    Batch({{"v" + std::to_string(i), std::to_string(i)}});
    Steps(1);
  }
  Steps(2);
  Request r = Next();
  // The tenth batch, at second 9, sets the last postponement, so the report goes at 14 and already
  // holds v10 and v11.
  EXPECT_EQ(r.at, 14);
  EXPECT_THAT(r.body, HasSubstr(R"("v11":"11")"));
  EXPECT_THAT(*log_, HasSubstr("SendVarsToAPI hammered by map[v0:0 v1:1 v2:2 v3:3 v4:4 v5:5 v6:6 "
                               "v7:7 v8:8 v9:9]\n"));
  EXPECT_EQ(Count("hammered"), 1u);

  // Paused after the report; a new batch starts a new round.
  Batch({{"v0", "again"}});
  // The report reset the postponement count, so this batch at 14 postpones the report to 19.
  Steps(5);
  r = Next();
  EXPECT_EQ(r.at, 19);
  EXPECT_EQ(r.body, R"({"v0":"again"})");
}

TEST_F(VarsTest, FailedReportIsRetriedAfterTheDrawnPause) {
  Start();
  // Planned replies: a 500 status with no transport error, then a transport error; after those,
  // the default 200.
  client_.Plan(Reply{Status::Ok(), 500, "500 Internal Server Error"});
  client_.Plan(Reply{Status::Error("HTTP Status Code: 502 Bad Gateway [sending 40 bytes]"), 502,
                     "502 Bad Gateway"});
  Batch({{"a", "1"}});
  CloseVars();
  Steps(5);
  Request first = Next();
  EXPECT_EQ(first.at, 5);
  // A failure keeps the period set at the last postponement, so the retry comes 300 + kPause
  // seconds later.
  Steps(300 + kPause);
  Request second = Next();
  EXPECT_EQ(second.at, 5 + 300 + kPause);
  EXPECT_EQ(second.body, first.body);
  Steps(300 + kPause);
  // The third attempt gets the default 200, which ends the task because the queue is closed.
  EXPECT_EQ(Next().at, 5 + 2 * (300 + kPause));
  done_->Wait();
  EXPECT_THAT(health_.reports(),
              ElementsAre("error:error sending variables: 500 500 Internal Server Error",
                          "error:error sending variables: HTTP Status Code: 502 Bad Gateway "
                          "[sending 40 bytes]",
                          "ok"));
  EXPECT_THAT(*log_, ::testing::ContainsRegex(
                         "\\[WARN\\] pid\\[[0-9]+\\] error sending variables: 500 500 Internal "
                         "Server Error\n"));
}

TEST_F(VarsTest, OnlyChangedSkipsValuesAlreadyQueued) {
  // The last values are process-wide: fresh names for every run.
  static int run = 0;
  const std::string a = "oc" + std::to_string(run) + ".a";
  const std::string b = "oc" + std::to_string(run++) + ".b";
  Start(/*only_changed=*/true);
  Batch({{a, "1"}});
  Steps(5);
  EXPECT_EQ(Next().body, "{\"" + a + "\":\"1\"}");
  Batch({{a, "1"}, {b, "1"}});
  Steps(5);
  EXPECT_EQ(Next().body, "{\"" + b + "\":\"1\"}");
}

TEST_F(VarsTest, StoppedTickerLeavesUnsentVariablesBehind) {
  Start();
  Batch({{"a", "1"}, {"b", "2"}});
  // Stopping the ticker before the 5 s tick makes the task exit with both variables unsent.
  ticker_->Stop();
  done_->Wait();
  EXPECT_THAT(*log_,
              ::testing::ContainsRegex(
                  "\\[WARN\\] pid\\[[0-9]+\\] exiting SendVarsToAPI with 2 unsent variables\n"));
  EXPECT_FALSE(client_.requests.TryRecv());
}

TEST_F(VarsTest, ClosedQueueWithNothingPendingEndsAtOnce) {
  Start();
  // With nothing pending, the close alone ends the task and unsubscribes it.
  CloseVars();
  done_->Wait();
  EXPECT_FALSE(ticker_->IsSubscribed(std::string(kVarsTaskName)));
}

}  // namespace
}  // namespace tw::sendstuff
