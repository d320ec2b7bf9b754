// The publishing task fed tick by tick, in simulated time.
#include <gtest/gtest.h>

#include "agents/checkin/testing/checkin.h"
#include "agents/features/features.h"
#include "core/sync/task.h"

namespace tw::features {
namespace {

using namespace std::chrono_literals;

// Hands each publication to the test as it happens.
class HandOverApi final : public Api {
 public:
  explicit HandOverApi(sync::Clock& clock) : clock_(clock) {}
  struct Call {
    ts::Ts at;
    std::string body;
  };
  Status PublishFeatures(std::uint64_t, const std::string&,
                         const std::vector<apiclient::AgentFeature>& features) override {
    auto body = apiclient::Encode(features);
    calls.Send(Call{ts::Now(clock_), body.ok() ? *body : body.status().message()});
    return Status::Ok();
  }
  sync::Chan<Call> calls{16};

 private:
  sync::Clock& clock_;
};

TEST(FeaturePublisherTask, PublishesOnTicksAndEndsWhenTheQueueCloses) {
  checkin::testing::LogCapture logs;
  sync::ManualClock clock;
  Registry reg(clock);
  reg.Register("Explain Query Samples", "Explain query samples")->SetState(ServiceState::kDisabled);
  HandOverApi api(clock);

  // A hand-over queue: each Send returns once the task has taken the tick,
  // so the task sees every second however slowly it is scheduled.
  sync::Chan<polytick::Tick> ticks(0);
  auto done = sync::StartTask("features", [&] { reg.SendLoop("tw-vitess-metrics", 7, &api, ticks); });
  for (int i = 0; i < 20; ++i) {
    clock.Advance(1s);
    ticks.Send(clock.Now());
  }
  auto call = api.calls.Recv();
  ASSERT_TRUE(call.has_value());
  EXPECT_GE(call->at, 1'700'000'015u);
  EXPECT_EQ(call->body,
            "[{\"name\":\"Explain Query Samples\",\"description\":\"Explain query samples\","
            "\"state\":\"Disabled\",\"severity\":\"info\",\"extra\":\"\",\"ts\":1700000000}]");
  ticks.Close();
  done->Wait();
  EXPECT_EQ(api.calls.TryRecv().has_value(), false);
}

}  // namespace
}  // namespace tw::features
