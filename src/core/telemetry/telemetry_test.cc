/*
 * Tests the telemetry record. Observations must carry the sample's host and timestamp from both
 * the copying and the moving form. Points must keep one specimen per name and stay consistent
 * across growth, clear, reserve and Take. Only the four kind codes may pass IsKind. The two
 * name-rewriting functions are checked against tables of inputs and expected outputs.
 */
#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tw::telemetry {
namespace {

Sample ThreePoints() {
  Sample s;
  s.Host = 0x1122334455667788ULL;
  s.Timestamp = 1'700'000'001u;
  s.Points.Set("host.status.a", 1.5, kGauge);
  s.Points.Set("host.status.b", 2, kCounter);
  s.Points.Set("host.status.c", 3, kDerive);
  return s;
}

TEST(Sample, ObservationsCarryTheSampleHostAndTimestamp) {
  const Sample s = ThreePoints();
  // The first list element calls the const& overload, the second the && overload on a temporary
  // copy.
  for (auto obs : {s.GetObservations(), Sample(s).GetObservations()}) {
    ASSERT_EQ(obs.size(), 3u);
    // Sorted by name, since Points order is not something callers may rely on.
    std::sort(obs.begin(), obs.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
    const char* names[] = {"host.status.a", "host.status.b", "host.status.c"};
    const double values[] = {1.5, 2, 3};
    const uint8_t types[] = {'g', 'c', 'd'};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(obs[i].Host, s.Host);
      EXPECT_EQ(obs[i].Timestamp, s.Timestamp);
      EXPECT_EQ(obs[i].Name, names[i]);
      EXPECT_EQ(obs[i].Value, values[i]);
      EXPECT_EQ(obs[i].Type, types[i]);
      EXPECT_EQ(obs[i].Rate, 0);
    }
  }
  EXPECT_TRUE(Sample{}.GetObservations().empty());
  EXPECT_EQ(Sample{}.GetNumMetrics(), 0u);
}

TEST(Sample, PointsHoldOneSpecimenPerName) {
  Sample s = ThreePoints();
  s.Points.Set("host.status.b", 7, kGauge);  // replaces, does not add
  EXPECT_EQ(s.GetNumMetrics(), 3u);
  ASSERT_NE(s.Points.Find("host.status.b"), nullptr);
  EXPECT_EQ(s.Points.Find("host.status.b")->Value, 7);
  EXPECT_EQ(s.Points.Find("host.status.b")->Type, kGauge);
  EXPECT_TRUE(s.Has("host.status.c"));
  // A prefix and an extension of a stored name must both miss: lookup compares whole names.
  EXPECT_FALSE(s.Has("host.status"));
  EXPECT_FALSE(s.Has("host.status.cc"));

  // The moved-to sample has every point; the moved-from one can be reused.
  Sample moved = std::move(s);
  EXPECT_EQ(moved.GetNumMetrics(), 3u);
  // NOLINTNEXTLINE(bugprone-use-after-move)
  s.Points.clear();
  s.Points.Set("x", 1, kCounter);
  EXPECT_TRUE(s.Has("x"));
  EXPECT_FALSE(s.Has("host.status.a"));
}

TEST(Sample, PointsStayConsistentAcrossGrowthAndReuse) {
  Points p;
  for (int round = 0; round < 2; ++round) {
    // Round 0 fills an unreserved Points and then clears it. Round 1 reserves first, so hashes
    // must stay in step on both paths.
    if (round == 1) p.reserve(3000);
    for (int i = 0; i < 1000; ++i) p.Set("m." + std::to_string(i), i, kGauge);
    // Even indices are overwritten with -i, odd ones keep i, hence the check i % 2 ? i : -i; size
    // stays 1000.
    for (int i = 0; i < 1000; i += 2) p.Set("m." + std::to_string(i), -i, kCounter);
    ASSERT_EQ(p.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
      const Specimen* s = p.Find("m." + std::to_string(i));
      ASSERT_NE(s, nullptr) << i;
      EXPECT_EQ(s->Value, i % 2 ? i : -i);
    }
    EXPECT_FALSE(p.Has("m.1000"));
    if (round == 0) {
      p.clear();
      EXPECT_FALSE(p.Has("m.1"));
    }
  }
  // Take hands over all 1000 specimens and leaves Points empty and usable for new names.
  const std::vector<Specimen> taken = p.Take();
  EXPECT_EQ(taken.size(), 1000u);
  EXPECT_TRUE(p.empty());
  EXPECT_FALSE(p.Has("m.1"));
  p.Set("m.1", 1, kGauge);
  EXPECT_EQ(p.size(), 1u);
}

TEST(Kinds, OnlyTheFourCodesAreValid) {
  EXPECT_EQ(kCounter, 99);
  EXPECT_EQ(kDerive, 100);
  EXPECT_EQ(kGauge, 103);
  EXPECT_EQ(kTiming, 116);
  int valid = 0;
  // Every byte value is tried, and exactly four are accepted.
  for (int b = 0; b < 256; ++b) valid += IsKind(static_cast<uint8_t>(b));
  EXPECT_EQ(valid, 4);
}

TEST(Names, ScrubMetricNameComponent) {
  // Example "  My-DB.Name__x ": leading spaces vanish, '-' and '.' become '_', "__" collapses to
  // one, and the trailing space leaves a final '_'.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"---", ""},
      {"a--b", "a_b"},
      {"A?", "a?"},
      {"  My-DB.Name__x ", "my_db_name_x_"},
      {"caf\xc3\xa9", "caf_"},  // bytes of 128 and above are separators
      {std::string("\xc3") + "a", "a"},  // ... and leading ones vanish
      {"Tablet_0012", "tablet_0012"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ScrubMetricNameComponent(in), want) << in;
}

TEST(Names, DigestNumbers) {
  // In "1.5" the '.' ends the first digit run, so each side becomes its own '?'.
  const std::pair<std::string, std::string> cases[] = {
      {"123", "?"},
      {"a1b22c333", "a?b?c?"},
      {"shard_0012_a7", "shard_?_a?"},
      {"no digits", "no digits"},
      {"", ""},
      {"1.5", "?.?"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DigestNumbers(in), want) << in;
}

}  // namespace
}  // namespace tw::telemetry
