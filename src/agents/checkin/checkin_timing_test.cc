// The time-out watcher, in simulated time.
#include <gtest/gtest.h>

#include "agents/checkin/checkin.h"
#include "agents/checkin/testing/checkin.h"

namespace tw::checkin {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

constexpr std::uint32_t kT0 = 1'700'000'000;

class Watched : public ::testing::Test {
 protected:
  // Moves time on and waits until the watcher is parked again.
  void Advance(sync::Duration d) {
    clock_.Advance(d);
    clock_.BlockUntilSleepers(1);
  }
  std::uint32_t EntryTs(const std::string& name) { return module_.Table().at(name).Ts; }

  sync::ManualClock clock_;
  LogCapture logs_;
  Checkin module_{clock_};  // destroyed first: stops the watchers
};

TEST_F(Watched, TimeoutIsStoredOncePerSilentSpell) {
  auto st = module_.StartWithTimeout("getDebugVars", 180s);
  std::vector<std::string> seen;
  st->Subscribe([&](const std::string& s) { seen.push_back(s); });
  clock_.BlockUntilSleepers(1);

  Advance(179s);
  EXPECT_EQ(st->Get(), kStarted);
  Advance(1s);
  EXPECT_EQ(st->Get(), kTimeout);
  EXPECT_EQ(EntryTs("getDebugVars"), kT0 + 180);
  EXPECT_EQ(logs_.Count("[WARN] pid["), 1);
  EXPECT_EQ(logs_.Count("checkin timeout for getDebugVars"), 1);

  // Still silent: nothing new is stored or logged.
  Advance(180s);
  Advance(180s);
  EXPECT_EQ(EntryTs("getDebugVars"), kT0 + 180);
  EXPECT_EQ(logs_.Count("checkin timeout for"), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{kTimeout}));

  // The task reports, then falls silent again: a new spell.
  clock_.Advance(10s);
  st->Ok();       // at kT0 + 550
  Advance(170s);  // the watcher wakes at 720, sees 170 s of silence
  EXPECT_EQ(st->Get(), kOK);
  Advance(9s);
  EXPECT_EQ(st->Get(), kOK);
  Advance(1s);
  EXPECT_EQ(st->Get(), kTimeout);
  EXPECT_EQ(EntryTs("getDebugVars"), kT0 + 730);
  EXPECT_EQ(logs_.Count("checkin timeout for"), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{kTimeout, kOK, kTimeout}));
  st->Exit();
  EXPECT_EQ(st->Get(), kExited);
}

TEST_F(Watched, RegularReportsKeepTheTaskInTime) {
  auto st = module_.StartWithTimeout("SendLoop", 10s);
  clock_.BlockUntilSleepers(1);
  for (int i = 0; i < 30; ++i) {
    clock_.Advance(5s);
    st->Ok();
  }
  EXPECT_EQ(st->Get(), kOK);
  EXPECT_EQ(logs_.Count("checkin timeout"), 0);
  st->Exit();
}

TEST_F(Watched, WarningRepeatsAtMostOnceAMinute) {
  auto st = module_.StartWithTimeout("fast", 10s);
  clock_.BlockUntilSleepers(1);
  Advance(10s);  // first spell: stored and warned
  EXPECT_EQ(st->Get(), kTimeout);
  st->Warn("busy");  // at 10 s, as the watcher goes back to sleep
  Advance(10s);      // at 20 s a second spell: stored, not warned
  EXPECT_EQ(st->Get(), kTimeout);
  EXPECT_EQ(EntryTs("fast"), kT0 + 20);
  EXPECT_EQ(logs_.Count("checkin timeout for fast"), 1);
  Advance(45s);  // still the second spell
  EXPECT_EQ(EntryTs("fast"), kT0 + 20);
  st->Ok();      // at 65 s
  Advance(10s);  // at 75 s a third spell, 65 s after the first warning
  EXPECT_EQ(st->Get(), kTimeout);
  EXPECT_EQ(EntryTs("fast"), kT0 + 75);
  EXPECT_EQ(logs_.Count("checkin timeout for fast"), 2);
  st->Exit();
  EXPECT_EQ(st->Get(), kExited);
}

}  // namespace
}  // namespace tw::checkin
